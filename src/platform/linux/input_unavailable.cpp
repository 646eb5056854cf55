#include "peripherals/input.hpp"

namespace veilcast {

// The XTest injector comes with the X11 pipeline; until then the host says so instead of
// pretending to inject.
Result<std::unique_ptr<InputInjector>> create_input_injector() {
    return Error{"keyboard and mouse injection is not built yet on Linux"};
}

}  // namespace veilcast
