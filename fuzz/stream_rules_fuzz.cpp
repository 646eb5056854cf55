// The stream-size and bitrate rules on any numbers: sizes stay encodable, the bitrate stays
// within its bounds whatever the headset reports.
#include "fuzz_input.hpp"
#include "video/stream_rules.hpp"

using namespace veilcast;
using fuzz::FuzzInput;
using fuzz::require;

namespace {

// Sorts the result into three cases: a source of width 0 must come back as it is, an unchanged
// size must already fit 4096, and a changed one must obey the limits at the end.
void check_stream_size(std::uint32_t a, std::uint32_t b, std::uint32_t requested) {
    const StreamSize size = stream_size(a, b, requested);
    if (a == 0) {
        require(size == (StreamSize{a, b}));
        return;
    }
    if (size == (StreamSize{a, b})) {
        require(a <= 4096 && b <= 4096);  // the desktop itself, sent as it is
        return;
    }
    // Scaling must not widen, except that a source 1 wide may become 2: for a = 1 the bound is
    // max(1, 2) = 2.
    require(size.width >= 2 && size.width <= 4096 && size.width <= std::max<std::uint32_t>(a, 2));
    require(size.height >= 2 && size.height <= 4096 && size.height % 2 == 0);
    // Scaled widths are even; only the source's own width may be odd.
    require(size.width % 2 == 0 || size.width == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    check_stream_size(in.u32(), in.u32(), in.u32());
    // 16-bit numbers land near the 4096 limit far more often than 32-bit ones do.
    check_stream_size(in.u16(), in.u16(), in.u16());

    const std::uint32_t configured = in.u32();
    const std::uint32_t fps = in.u8();
    const BitrateBounds bounds = bitrate_bounds(configured, fps);
    require(bounds.minimum <= bounds.maximum && bounds.maximum <= kMaxBitrateKbps);

    BitrateState state = start_bitrate(configured, fps);
    bool encoder_fails = false;
    // Plays the encoder and holds state by reference, so each call is checked against the bounds
    // of that moment, also after a frame rate change.
    const SetBitrate set = [&](std::uint32_t kbps) -> Status {
        require(kbps >= state.minimum && kbps <= state.maximum);
        if (encoder_fails) return make_error("refused");
        return {};
    };
    std::uint32_t received = 0;
    std::uint32_t lost = 0;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const std::uint8_t op = in.u8();
        // The top bit is apart from the two that pick the operation: 0x81 replaces the counters
        // and has the encoder refuse in the same step.
        encoder_fails = (op & 0x80) != 0;
        switch (op & 0x03) {
            case 0:
                received += in.u16();
                lost += in.u8();
                break;
            case 1:
                received = in.u32();  // a restarted or lying headset
                lost = in.u32();
                break;
            case 2: set_bitrate_frame_rate(state, in.u8()); break;
            default: (void)restore_maximum_bitrate(state, set); break;
        }
        // Runs after every operation, so the checks below also cover a refused change.
        if (const auto change = adapt_bitrate(state, received, lost, set)) {
            require(change->to == state.current);
            (void)bitrate_change_log_line(*change);
        }
        require(state.minimum <= state.current && state.current <= state.maximum);
        require(state.maximum <= kMaxBitrateKbps);
    }
    return 0;
}
