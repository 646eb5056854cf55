// How sharp the pictures right after a key frame are: a 1080p60 desktop-like sequence (a
// textured panel sliding over a textured desktop, a box bouncing over it) goes through the CPU
// compositor and the host's software H.264 encoder at the host's default 40 Mbit/s, with a key
// frame at the start (a connection) and another after 240 frames (a loss); the stream is decoded
// with libavcodec and each picture's PSNR-Y is taken against the composed picture. Prints the
// PSNR of the 15 pictures from each key frame, the steady state (the mean and the worst of the
// 60 pictures before the second key frame), the key frame's size (also as the time the target
// rate takes to carry it) and encode time, and the average bitrate against the target.
//
//   veilcast_keyframe_psnr [--kbps 40000] [--scene panel|typing|noise] [--frames 360]
//     typing: a static desktop where a line of text grows by a few characters each frame;
//     noise: fresh noise over the whole desktop every frame, the hardest case for the rate buffer.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder.hpp"
#include "platform/linux/compose_cpu.hpp"

namespace veilcast {
namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60;

std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::uint32_t texel(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    const std::uint32_t r = 160 + (x * 80) / 1920, g = 170 + (y * 60) / 1080, b = 200 - ((x + y) * 40) / 3000;
    std::uint32_t pixel = (r << 16) | (g << 8) | b;
    const std::uint32_t line = y / 18, in_line = y % 18;
    if (in_line >= 4 && in_line < 14) {
        const std::uint32_t shift = mix(line + seed) % 97;
        const std::uint32_t word = (x + shift) / 48, in_word = (x + shift) % 48;
        if ((mix(word * 131 + line + seed) & 3) != 0 && in_word < 40 && (mix(x / 2 * 7919 + y * 104729 + seed) & 1))
            pixel = 0x202020 + (mix(word + seed) & 0x3f3f3f);
    }
    return pixel;
}

struct Texture {
    std::uint32_t width, height;
    std::vector<std::uint32_t> pixels;
    Texture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) : width(w), height(h), pixels(std::size_t{w} * h) {
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) pixels[std::size_t{y} * w + x] = texel(x, y, seed);
    }
};

// Paints picture `frame` of the scene into a B G R X desktop.
enum class Scene { Panel, Typing, Noise };

void paint(std::vector<std::uint32_t>& desktop, const Texture& background, const Texture& panel, Scene scene,
           std::uint32_t frame) {
    if (scene == Scene::Noise) {
        for (std::size_t i = 0; i < desktop.size(); ++i)
            desktop[i] = mix(static_cast<std::uint32_t>(i) + frame * 7919u) & 0xffffff;
        return;
    }
    desktop = background.pixels;
    if (scene == Scene::Typing) {
        // A text line grows by three marks a frame and wraps every 600 pixels.
        const std::uint32_t length = (frame * 3 * 8) % 600;
        for (std::uint32_t y = 500; y < 512; ++y)
            for (std::uint32_t x = 200; x < 200 + length; ++x)
                if ((mix(x / 2 + y * 31) & 1) && x % 8 < 6) desktop[std::size_t{y} * kWidth + x] = 0x101010;
        return;
    }
    const std::uint32_t range_x = kWidth - panel.width, range_y = kHeight - panel.height;
    const std::uint32_t t = frame % 600;
    const std::uint32_t px = range_x * (t < 300 ? t : 600 - t) / 300, py = range_y * (t < 300 ? t : 600 - t) / 300;
    for (std::uint32_t y = 0; y < panel.height; ++y)
        std::memcpy(&desktop[std::size_t{py + y} * kWidth + px], &panel.pixels[std::size_t{y} * panel.width],
                    panel.width * 4);
    const std::uint32_t bx = (frame * 7) % (kWidth - 240), by = (frame * 5) % (kHeight - 160);
    const std::uint32_t colour = 0xff0000u >> ((frame / 30) % 3 * 8);
    for (std::uint32_t y = by; y < by + 160; ++y)
        for (std::uint32_t x = bx; x < bx + 240; ++x) desktop[std::size_t{y} * kWidth + x] = colour;
}

double psnr_y(const Picture& reference, const AVFrame& decoded) {
    double squared = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        const std::uint8_t* a = reference.planes[0] + std::size_t{y} * reference.strides[0];
        const std::uint8_t* b = decoded.data[0] + std::size_t{y} * decoded.linesize[0];
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const int d = a[x] - b[x];
            squared += d * d;
        }
    }
    const double mse = squared / (static_cast<double>(kWidth) * kHeight);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

int run(int argc, char** argv) {
    std::uint32_t kbps = 40000;
    std::uint32_t frames = 360;
    Scene scene = Scene::Panel;
    std::string scene_name = "panel";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kbps" && i + 1 < argc) {
            kbps = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (arg == "--frames" && i + 1 < argc) {
            frames = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else if (arg == "--scene" && i + 1 < argc) {
            scene_name = argv[++i];
            if (scene_name == "typing") {
                scene = Scene::Typing;
            } else if (scene_name == "noise") {
                scene = Scene::Noise;
            } else if (scene_name != "panel") {
                std::fprintf(stderr, "unknown scene %s\n", scene_name.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: veilcast_keyframe_psnr [--kbps N] [--scene panel|typing|noise] [--frames N]\n");
            return 2;
        }
    }
    const std::uint32_t second_key = 240;
    if (frames < second_key + 15) frames = second_key + 15;

    auto compositor = CpuCompositor::create(kWidth, kHeight);
    if (!compositor) {
        std::fprintf(stderr, "%s\n", compositor.error().message.c_str());
        return 1;
    }
    const EncoderConfig config{kWidth, kHeight, kFps, kbps, 1};
    const auto candidates = platform_encoder_candidates(0, config);
    CpuCompositor& composer = **compositor;
    const FrameTargetSource targets = [&](FrameFormat) -> Result<FrameTarget> { return composer.frame_target(); };
    auto encoder = open_encoder(candidates, targets, std::string("software"), CodecChoice::H264);
    if (!encoder) {
        std::fprintf(stderr, "%s\n", encoder.error().message.c_str());
        return 1;
    }

    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* decoder = avcodec_alloc_context3(h264);
    decoder->thread_count = 1;
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    if (avcodec_open2(decoder, h264, nullptr) < 0) {
        std::fprintf(stderr, "no H.264 decoder\n");
        return 1;
    }

    const Texture background(kWidth, kHeight, 1), panel(1280, 720, 7);
    std::vector<std::uint32_t> desktop(std::size_t{kWidth} * kHeight);
    std::vector<double> psnr(frames, 0);
    std::vector<std::size_t> sizes(frames, 0);
    std::vector<double> encode_ms(frames, 0);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        paint(desktop, background, panel, scene, frame);
        const DesktopPixels pixels{reinterpret_cast<std::uint8_t*>(desktop.data()), kWidth, kHeight, kWidth * 4};
        if (!(*compositor)->compose(pixels, {})) return 1;
        const auto started = std::chrono::steady_clock::now();
        auto encoded = (*encoder)->encode(frame == 0 || frame == second_key);
        encode_ms[frame] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!encoded) {
            std::fprintf(stderr, "%s\n", encoded.error().message.c_str());
            return 1;
        }
        sizes[frame] = encoded->data.size();
        packet->data = const_cast<std::uint8_t*>(encoded->data.data());
        packet->size = static_cast<int>(encoded->data.size());
        if (avcodec_send_packet(decoder, packet) < 0 || avcodec_receive_frame(decoder, decoded) < 0) {
            std::fprintf(stderr, "picture %u did not decode\n", frame);
            return 1;
        }
        psnr[frame] = psnr_y((*compositor)->picture(), *decoded);
        av_frame_unref(decoded);
    }

    double steady = 0, steady_worst = 99;
    for (std::uint32_t f = second_key - 60; f < second_key; ++f) {
        steady += psnr[f];
        steady_worst = std::min(steady_worst, psnr[f]);
    }
    steady /= 60;
    double bytes = 0;
    for (std::size_t s : sizes) bytes += static_cast<double>(s);
    const double average_kbps = bytes * 8 / (static_cast<double>(frames) / kFps) / 1000;
    std::size_t largest_p = 0;
    double p_ms = 0;
    for (std::uint32_t f = second_key - 60; f < second_key; ++f) p_ms += encode_ms[f] / 60;
    for (std::uint32_t f = 1; f < frames; ++f)
        if (f != second_key && sizes[f] > largest_p) largest_p = sizes[f];

    std::printf("scene %s, %u kbit/s, %u frames at %ux%u %u fps, encoder %s\n", scene_name.c_str(), kbps, frames,
                kWidth, kHeight, kFps, (*encoder)->name().c_str());
    for (const std::uint32_t key : {0u, second_key}) {
        std::printf(
            "key frame at %u (%zu bytes = %.0f ms at the target rate, encoded in %.1f ms), PSNR-Y of the 15 "
            "pictures from it:",
            key, sizes[key], sizes[key] * 8.0 / kbps, encode_ms[key]);
        double worst = 99;
        for (std::uint32_t f = key; f < key + 15; ++f) {
            std::printf(" %.1f", psnr[f]);
            worst = std::min(worst, psnr[f]);
        }
        std::printf("\n  worst %.1f dB, %.2f dB below the steady state (goal <= 3: %s)\n", worst, steady - worst,
                    steady - worst <= 3 ? "met" : "MISSED");
    }
    std::printf(
        "steady state (pictures %u..%u): %.1f dB (worst picture %.1f dB), %.1f ms per picture; largest P "
        "picture %zu bytes\n",
        second_key - 60, second_key - 1, steady, steady_worst, p_ms, largest_p);
    std::printf("average bitrate %.0f kbit/s = %.2f of the target\n", average_kbps, average_kbps / kbps);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return 0;
}

}  // namespace
}  // namespace veilcast

int main(int argc, char** argv) { return veilcast::run(argc, argv); }
