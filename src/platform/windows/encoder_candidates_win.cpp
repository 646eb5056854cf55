// The Windows encoder candidates. The hardware encoders (NVENC, Media Foundation, AMF) are not
// built yet: no candidate is offered, so an opening fails with "no usable hardware encoder ()".
#include "encoder/encoder.hpp"

namespace veilcast {

std::vector<EncoderCandidate> platform_encoder_candidates(std::uint32_t /*vendor_id*/,
                                                          const EncoderConfig& /*config*/) {
    return {};
}

}  // namespace veilcast
