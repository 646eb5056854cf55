// No desktop capture on Windows yet (DXGI desktop duplication will provide it): the listing and
// the opening say so rather than pretend there is no monitor.
#include "video/capture.hpp"

namespace veilcast {

namespace {
constexpr char kNotBuilt[] = "desktop capture is not built yet on Windows";
}

Result<std::vector<MonitorInfo>> list_monitors() { return make_error(kNotBuilt); }

Result<std::unique_ptr<DesktopCapture>> open_capture(std::size_t) { return make_error(kNotBuilt); }

}  // namespace veilcast
