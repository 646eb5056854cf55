// Writes the seed corpora of the fuzz targets from valid messages and files, one folder per
// target under the folder given: fuzz_seeds OUT_DIR.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "net/control.hpp"
#include "core/files.hpp"
#include "net/devices.hpp"
#include "net/protocol.hpp"

using namespace veilcast;
namespace fs = std::filesystem;

namespace {

std::string out_root;
// Counts what could not be made. A failure does not stop the run: the other seeds are still
// written, and main turns a count above 0 into exit code 1.
int failures = 0;

void seed(const std::string& target, const std::string& name, ByteView bytes) {
    const fs::path dir = fs::path(out_root) / target;
    fs::create_directories(dir);
    if (!write_file((dir / name).string(), bytes, Privacy::Default)) ++failures;
}
void seed(const std::string& target, const std::string& name, std::string_view text) {
    seed(target, name, as_bytes(text));
}

// Counts up from start, wrapping after 255: filled<16>(0x30) is 0x30 to 0x3F. Different starts
// keep the fields of one message apart, and the bytes are the same in every run.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
    return out;
}

Bytes sized(const std::uint8_t* data, std::size_t size) { return Bytes(data, data + size); }

void clear_messages() {
    const std::string t = "clear_messages";
    seed(t, "hello", build_hello(HelloMessage{filled<16>(1), filled<16>(2), filled<32>(3)}));
    seed(t, "welcome", build_welcome(WelcomeMessage{filled<16>(4), filled<32>(5)}));
    seed(t, "pair_request", build_pair_request(filled<64>(6), "Quest 3"));
    seed(t, "pair_commit", build_pair_commit(filled<64>(7), filled<32>(8), filled<16>(9), "DESK"));
    seed(t, "pair_nonce", build_pair_nonce(PairNonceMessage{filled<64>(10), filled<16>(11)}));
    seed(t, "pair_reveal", build_pair_reveal(PairRevealMessage{filled<16>(12)}));
    seed(t, "pair_confirm", build_pair_confirm(PairConfirmMessage{filled<64>(13), filled<32>(14)}));
    seed(t, "pair_done", build_pair_done(PairDoneMessage{filled<16>(15), filled<32>(16)}));
}

void protected_messages() {
    const std::string t = "protected_messages";
    // Every plaintext below is written here in turn. A writer returns the length, and sized copies
    // that much out before the next write replaces it.
    std::array<std::uint8_t, kDatagramBufferSize> plain{};
    std::vector<std::pair<std::uint8_t, Bytes>> messages;
    const KeyEvent keys[] = {{0x41, 0, 0}, {0x41, 0, kKeyRelease}};
    InputMessage input;
    input.x = 100;
    input.flags = kInputPositionValid;
    messages.emplace_back(kTypeInput, sized(plain.data(), write_input(input, keys, plain)));
    messages.emplace_back(kTypeReport, sized(plain.data(), write_report({100, 3, 0}, filled<8>(1), plain)));
    HeadsetStateMessage state{1920, 90, HeadsetStateMessage::Pointer{kHeadsetDrawsPointer, 7}};
    messages.emplace_back(kTypeHeadsetState, sized(plain.data(), write_headset_state(state, plain)));
    GamepadMessage pad;
    pad.flags = kGamepadConnected;
    pad.mouse = GamepadMessage::RelativeMouse{5, -5};
    messages.emplace_back(kTypeGamepad, sized(plain.data(), write_gamepad(pad, plain)));
    messages.emplace_back(kTypeKeyframeRequest, Bytes{});
    // Host-to-headset plaintexts, parsed by the same target as they are.
    seed(t, "status", sized(plain.data(), write_status(StatusMessage{1920, 1080, 72, 2, 5, 2560, 1440, 125}, plain)));
    seed(t, "pong", sized(plain.data(), write_pong(filled<8>(2), plain)));
    seed(t, "rumble", sized(plain.data(), write_rumble(RumbleMessage{0, 200, 100}, plain)));
    seed(t, "pointer", sized(plain.data(), write_pointer(PointerMessage{true, 100, 200, 3}, plain)));
    const Bytes pixels(64, 0x80);
    PointerShapePiece piece{3, 4, 4, 1, 1, 0, 64, ByteView(pixels)};
    seed(t, "pointer_shape", sized(plain.data(), write_pointer_shape(piece, plain)));
    // Sealed with the session the target opens with.
    auto session = derive_session(PairingKey{7}, Nonce{1}, Nonce{2});
    // Without a session none of the five messages can be sealed; that counts as one failure, and
    // the plain seeds above are already written.
    if (!session) {
        ++failures;
        return;
    }
    // Numbers only the messages that were sealed, in the order they were added: sealed_0 is the
    // input and sealed_4 the keyframe request when none fails.
    int n = 0;
    for (const auto& [type, plaintext] : messages) {
        std::array<std::uint8_t, kDatagramBufferSize> sealed{};
        const auto size = session->ciphers.headset_to_host.seal(type, plaintext, sealed);
        if (!size) ++failures;
        if (size) seed(t, "sealed_" + std::to_string(n++), ByteView(sealed.data(), *size));
    }
}

// receive_loop scripts: see receive_loop_fuzz.cpp for the operations.
void receive_loop() {
    const std::string t = "receive_loop";
    Bytes hello_report_replay = {1, 0};
    const auto nc = filled<16>(0x30);
    hello_report_replay.insert(hello_report_replay.end(), nc.begin(), nc.end());
    // 20 is the length of what follows it: 100, 3 and 0 as little-endian 32-bit numbers, 12 bytes,
    // then the 8 bytes 1 to 8.
    const Bytes report_op = {2, 0x12, 20, 100, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    hello_report_replay.insert(hello_report_replay.end(), report_op.begin(), report_op.end());
    // Waits are little-endian milliseconds: 0xF4, 0x01 is 0x01F4 = 500, and 0xB8, 0x0B is 0x0BB8 =
    // 3000.
    const Bytes rest = {4,    0xF4, 0x01,  // 500 ms
                        1,    1,           // the same HELLO again (a resend)
                        0x81, 1,           // and from a stranger (a replay)
                        3,    0,           // a datagram sent before
                        4,    0xB8, 0x0B,  // 3 s of silence
                        7,    1,    1};    // a new loop, the old HELLO once more
    hello_report_replay.insert(hello_report_replay.end(), rest.begin(), rest.end());
    seed(t, "hello_report_replay", hello_report_replay);
    Bytes pairing = {5, 0};
    const auto pc = filled<64>(0x40);
    pairing.insert(pairing.end(), pc.begin(), pc.end());
    pairing.push_back(6);
    pairing.push_back(0);
    seed(t, "pairing_and_pause", pairing);
    Bytes raw = {0, 66, 0};
    const Bytes hello = build_hello(HelloMessage{filled<16>(0xA0), nc, filled<32>(1)});
    raw.insert(raw.end(), hello.begin(), hello.end());
    seed(t, "forged_hello", raw);
}

void store_loader() {
    const std::string t = "store_loader";
    // The process number keeps two runs at once out of each other's folder. The variable set next
    // must be in place before load(), which then works on this folder and not on the user's own
    // store.
    const fs::path dir = fs::temp_directory_path() / ("veilcast-seeds-" + std::to_string(::getpid()));
    ::setenv("VEILCAST_DATA_DIR", dir.c_str(), 1);
    auto store = load();
    if (!store) {
        ++failures;
        return;
    }
    auto empty = read_file(store->path);
    if (empty) seed(t, "empty", *empty);
    (void)add(*store, "Quest 3", filled<32>(1));
    (void)add(*store, "Casque de Léa", filled<32>(2));
    auto two = read_file(store->path);
    if (two) seed(t, "two_headsets", *two);
    // With an error_code remove_all does not throw, so a folder that stays behind cannot fail the
    // run.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void settings() {
    const std::string t = "settings";
    seed(t, "saved", "codec=hevc\naudio=off\nmonitor=DP-1\n");
    // Covers spaces around the key and the value, CRLF line ends and backslashes: the monitor
    // reads \\.\DISPLAY2 in the file.
    seed(t, "crlf_spaces", "  codec = av1 \r\naudio=on\r\nmonitor=\\\\.\\DISPLAY2\r\n");
    seed(t, "empty", "");
}

void command_line() {
    const std::string t = "command_line";
    // A NUL separates the arguments, and std::string is given a length because it would stop at
    // the first NUL without one. The literals break before digits since \0 takes up to two more
    // octal digits: \060 would be the single character 0.
    const std::string lines[] = {
        std::string("--console\0--pair\0--fps\0"
                    "90\0--bitrate\0"
                    "20000\0--width\0"
                    "1920",
                    47),
        std::string("--test-client\0"
                    "127.0.0.1:47800\0--store\0pair.bin\0--frames\0"
                    "60\0--out\0f.h264",
                    66),
        std::string("--bind\0[::1]\0--port\0"
                    "47801\0--codec\0hevc\0--lang\0fr\0--allow-public",
                    53),
        std::string("--bench\0"
                    "120\0--encoder\0libx264\0--monitor\0"
                    "1\0--preset\0"
                    "3",
                    43),
        std::string("--snapshot\0shot.bmp", 19),
    };
    int n = 0;
    for (const std::string& line : lines) seed(t, "args_" + std::to_string(n++), line);
}

void pointer_shape() {
    const std::string t = "pointer_shape";
    // Six 32-bit numbers, 24 bytes, then filler in place of pixels. The writer appends to out, so
    // the loop that pushes straight to out has to come after it.
    auto shape = [](std::uint32_t type, std::uint32_t w, std::uint32_t h, std::uint32_t pitch, std::size_t bytes) {
        Bytes out;
        ByteWriter writer(out);
        for (std::uint32_t v : {type, w, h, pitch, 1u, 2u}) writer.u32le(v);
        for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(i * 37));
        return out;
    };
    // One bit a pixel makes 32 / 8 = 4 bytes a row. The height of 64 is two masks of 32 rows, one
    // above the other.
    seed(t, "monochrome_32", shape(1, 32, 64, 4, 4 * 64));
    // Four bytes a pixel: 16 x 4 = 64 bytes a row, 1024 in all; the masked shape below has 8 x 4 =
    // 32 a row.
    seed(t, "color_16", shape(2, 16, 16, 64, 64 * 16));
    seed(t, "masked_8", shape(4, 8, 8, 32, 32 * 8));
}

void frame_assembly() {
    const std::string t = "frame_assembly";
    Bytes fragments;
    ByteWriter writer(fragments);
    for (std::uint32_t frame = 0; frame < 2; ++frame) {
        for (std::uint16_t index = 0; index < 3; ++index) {
            // The length leaves out its own two bytes: 9 of header (4 + 2 + 2 + 1) and 20 of
            // payload.
            writer.u16le(9 + 20);
            writer.u32le(frame);
            writer.u16le(index);
            writer.u16le(3);
            writer.u8(frame == 0 ? 1 : 0);
            // The payload counts on across fragments, 0 to 19, 20 to 39, 40 to 59, so pieces
            // joined in the wrong order would show.
            for (int i = 0; i < 20; ++i) writer.u8(static_cast<std::uint8_t>(index * 20 + i));
        }
    }
    seed(t, "key_then_delta", fragments);
}

void stream_rules() {
    const std::string t = "stream_rules";
    Bytes numbers;
    ByteWriter writer(numbers);
    // The widths follow what stream_rules_fuzz.cpp takes: three numbers of 32 bits, three of 16,
    // the bitrate, the frame rate, then the steps.
    for (std::uint32_t v : {3840u, 2160u, 1920u}) writer.u32le(v);
    for (std::uint16_t v : {16, 4097, 0}) writer.u16le(v);
    writer.u32le(40000);
    writer.u8(72);
    // Eight steps of operation 0, each adding 100 received; the first four also add 10 lost, so
    // the counters end at 800 and 40.
    for (int i = 0; i < 8; ++i) {
        writer.u8(0);
        writer.u16le(100);
        writer.u8(i < 4 ? 10 : 0);
    }
    seed(t, "loss_then_clean", numbers);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT_DIR\n");
        return 2;
    }
    out_root = argv[1];
    clear_messages();
    protected_messages();
    receive_loop();
    store_loader();
    settings();
    command_line();
    pointer_shape();
    frame_assembly();
    stream_rules();
    if (failures != 0) std::fprintf(stderr, "fuzz_seeds: %d seeds could not be made\n", failures);
    return failures == 0 ? 0 : 1;
}
