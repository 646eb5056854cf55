/*
 * Draws the scenes through drawing hooks that a derived class supplies, at a steady 60 Hz. A tick
 * that changes the picture keeps a fixed order: the scene, the number blocks over it, present(),
 * then the timestamp, so that an instant is recorded only after present() has returned. The mutex
 * guards the list of instants, which another thread may copy.
 */
#include "latency_painter.hpp"

#include <time.h>

namespace veilcast::bench {

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t texture_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    // Glyphs of 4 × 8 pixels in 6-pixel cells, each character's bitmap from its code.
    std::uint32_t pixel = ((150 + x % 100) << 16) | ((160 + y % 90) << 8) | (200 - (x + y) % 120);
    const std::uint32_t line = y / 18, row = y % 18, column = x % 6;
    const std::uint32_t character = mix(x / 6 + line * 977 + seed) % 64;
    // The hash's 32 bits are the 4 × 8 bitmap: column 2 of row 7 reads bit 2 + 4 × 2 = 10. Codes 0
    // to 12 stay blank.
    if (row >= 5 && row < 13 && column < 4 && character > 12 && (mix(character) >> (column + 4 * (row - 5))) & 1)
        pixel = 0x202020;
    return pixel;
}

void LatencyPainter::mark(std::uint32_t number) {
    // Bit 0 is the leftmost block: 5 whitens blocks 0 and 2.
    for (int bit = 0; bit < kMarkBits; ++bit)
        fill_box(PaintBox{bit * kMarkBlock, 0, kMarkBlock, kMarkBlock}, (number >> bit) & 1 ? 0xFFFFFF : 0x000000);
}

void LatencyPainter::run(const std::atomic<bool>& stop) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long period = 1000000000L / 60;
    const Instant end = now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds_));
    for (std::uint32_t tick = 1; now() < end && !stop; ++tick) {
        bool changed = true;
        if (scene_ == "static") {
            changed = tick % 9 == 0;
            if (changed) {
                const std::uint32_t n = mix(tick);
                // x starts at 600, clear of the 512-pixel mark row; the moduli need a screen over
                // 900 × 300.
                fill_box(PaintBox{static_cast<std::int32_t>(600 + n % (width_ - 900)),
                                  static_cast<std::int32_t>(100 + (n >> 12) % (height_ - 300)), 300, 200},
                         n & 0xFFFFFF);
            }
        } else if (scene_ == "scroll") {
            show_texture(0, (tick * 4) % width_);
        } else {
            show_texture(static_cast<int>(tick % 2), (tick * 37) % width_);
        }
        if (changed) {
            const auto number = static_cast<std::uint32_t>(changes_.size() + 1);
            mark(number);
            present(number);
            std::lock_guard lock(mutex_);
            changes_.push_back(now());
        }
        // Absolute deadlines keep drawing time from stretching the period; after a late tick the
        // sleep returns at once.
        next.tv_nsec += period;
        while (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    settle();
}

std::vector<Instant> LatencyPainter::changes() {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace veilcast::bench
