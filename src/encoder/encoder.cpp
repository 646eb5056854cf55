// The choice of encoder and codec: codecs in order, for each the candidates that the override or
// the default search selects, each opening confirmed by a probe key frame.
#include "encoder/encoder.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/strings.hpp"

namespace veilcast {

namespace {

std::vector<Codec> codecs_to_try(CodecChoice codec_choice) {
    if (const auto fixed = chosen_codec(codec_choice)) return {*fixed};
    return {Codec::Av1, Codec::Hevc, Codec::H264};
}

}  // namespace

Result<std::unique_ptr<Encoder>> open_encoder(std::span<const EncoderCandidate> candidates,
                                              const FrameTargetSource& targets,
                                              const std::optional<std::string>& encoder_override,
                                              CodecChoice codec_choice) {
    const bool codec_was_auto = codec_choice == CodecChoice::Auto;
    const std::optional<std::string> wanted =
        encoder_override ? std::optional<std::string>(ascii_lower(*encoder_override)) : std::nullopt;

    std::vector<std::string> failures;
    for (const Codec codec : codecs_to_try(codec_choice)) {
        for (const EncoderCandidate& candidate : candidates) {
            const bool selected =
                wanted ? ascii_lower(candidate.name) == *wanted : candidate.in_default_search(codec, codec_was_auto);
            if (!selected) continue;

            auto target = targets(candidate.reads);
            if (!target) {
                failures.push_back(candidate.failure_text(codec, target.error().message));
                continue;
            }
            auto opened = candidate.open(codec, *target);
            if (!opened) {
                failures.push_back(candidate.failure_text(codec, opened.error().message));
                continue;
            }
            std::unique_ptr<Encoder> encoder = std::move(opened).value();
            // The probe: a codec counts as available only once a first key frame came out.
            // Its output is dropped; the session asks for its own first frame.
            auto probe = encoder->encode(true);
            if (!probe) {
                std::string error = probe.error().message;
                encoder.reset();  // released before the next attempt opens anything
                failures.push_back(candidate.failure_text(codec, error));
                continue;
            }
            return encoder;
        }
    }

    std::string joined;
    for (const std::string& failure : failures) {
        if (!joined.empty()) joined += "; ";
        joined += failure;
    }
    const bool any_software = std::any_of(candidates.begin(), candidates.end(),
                                          [](const EncoderCandidate& candidate) { return candidate.software; });
    return make_error(format(any_software ? "no usable encoder ({})" : "no usable hardware encoder ({})", joined));
}

Status check_target_size(const FrameTarget& target, const EncoderConfig& config) {
    if (config.width == target.width() && config.height == target.height()) return {};
    return make_error(format("the frame target is {}x{}, not the configured {}x{}", target.width(), target.height(),
                             config.width, config.height));
}

std::string encoder_fallback_log_line(Codec codec, const std::string& error) {
    return format("{} unavailable on this GPU ({}), using Auto", codec_display_name(codec), error);
}

}  // namespace veilcast
