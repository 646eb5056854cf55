// The whole Linux pipeline end to end: the streaming service, in this process, captures a
// private Xvfb with moving content, encodes it with the software encoder and streams it to the
// test client's pieces, which pair first (the host's prompt accepts at once). The decoded
// stream must show the pointer where XTest put it, and a headset's width request must resize
// the stream.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "net/control.hpp"
#include "core/files.hpp"
#include "net/devices.hpp"
#include "net/send_path.hpp"
#include "net/protocol.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"
#include "peripherals/input.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "video/service.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kScreenWidth = 1920;
constexpr std::uint32_t kScreenHeight = 1080;

// Draws a rectangle that moves across the top of the screen, about 100 times a second, so the
// service always has new desktop images to encode. The rest of the screen stays black.
class MovingContent {
public:
    MovingContent() : thread_([this] { run(); }) {}
    ~MovingContent() {
        running_ = false;
        thread_.join();
    }
    MovingContent(const MovingContent&) = delete;
    MovingContent& operator=(const MovingContent&) = delete;

private:
    void run() {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, root, 0, nullptr);
        const auto fill = [&](std::int16_t x, std::uint32_t rgb) {
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
            const xcb_rectangle_t rect{x, 40, 200, 160};
            xcb_poly_fill_rectangle(c, root, gc, 1, &rect);
        };
        for (unsigned step = 0; running_; ++step) {
            const auto x = static_cast<std::int16_t>((step * 12) % (kScreenWidth - 200));
            fill(static_cast<std::int16_t>(x == 0 ? 0 : x - 12), 0x000000);
            fill(x, 0x3060C0 + (step % 64) * 0x020100);
            // Waits until the server has drawn, so the drawing never runs ahead of it.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(10ms);
        }
        xcb_disconnect(c);
    }

    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The headset's side of a connected session, datagram by datagram: keep-alives every 250 ms,
// datagrams from the host opened with the receiving cipher, messages sealed with the sending
// one (the test client's stream keeps its ciphers to itself).
class HeadsetLink {
public:
    HeadsetLink(UdpSocket& socket, SocketAddress host, Connection connection)
        : socket_(socket), host_(host), ciphers_(std::move(connection.ciphers)) {}

    void send(std::uint8_t type, ByteView plaintext) {
        std::array<std::uint8_t, kDatagramBufferSize> datagram{};
        auto sealed = ciphers_.headset_to_host.seal(type, plaintext, datagram);
        ASSERT_TRUE(sealed.ok());
        socket_.send_to(ByteView(datagram.data(), *sealed), host_);
    }

    struct Message {
        std::uint8_t type = 0;
        ByteView plaintext;  // valid until the next call
    };
    // Sends what is due, then waits up to the socket's 50 ms time-out for one datagram of the
    // host; nothing when none came or it did not open.
    std::optional<Message> next() {
        if (now() - last_report_ >= 250ms) {
            send(kTypeReport, ByteView{});
            last_report_ = now();
        }
        const auto received = socket_.receive(datagram_);
        if (!received || received->from.ip != host_.ip || received->from.port != host_.port) {
            return std::nullopt;
        }
        auto opened = ciphers_.host_to_headset.open(ByteView(datagram_.data(), received->length), plaintext_);
        if (!opened) {
            ++rejected_;
            return std::nullopt;
        }
        return Message{opened->type, ByteView(plaintext_.data(), opened->length)};
    }

    std::uint64_t rejected() const { return rejected_; }

private:
    UdpSocket& socket_;
    SocketAddress host_;
    SessionCiphers ciphers_;
    Instant last_report_{};
    std::uint64_t rejected_ = 0;
    std::array<std::uint8_t, kDatagramBufferSize> datagram_{};
    std::array<std::uint8_t, kDatagramBufferSize> plaintext_{};
};

std::uint16_t free_udp_port() {
    auto socket = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    return socket ? socket->local_address()->port : 0;
}

class PipelineE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        auto store = load();
        ASSERT_TRUE(store.ok()) << store.error().message;
        // The user compares the code and accepts at once.
        control_ =
            ControlState::create(std::move(*store), [](const std::string&, std::shared_ptr<PairingDecision> decision,
                                                       std::uint32_t) { decision->set(PairingAnswer::Accepted); });
        control_->open_pairing(now());

        config_.port = free_udp_port();
        ASSERT_NE(config_.port, 0);
        config_.bind_addr = IpAddress::v4(127, 0, 0, 1);
        config_.raise_priority = false;
        config_.encoder_override = "software";
        config_.codec_override = Codec::H264;
        host_ = SocketAddress{IpAddress::v4(127, 0, 0, 1), config_.port};

        auto injector = create_input_injector();
        ASSERT_TRUE(injector.ok()) << injector.error().message;
        injector_ = std::move(*injector);

        content_ = std::make_unique<MovingContent>();
        service_ = std::thread([this] { run_service(config_, control_); });

        auto socket = open_client_socket(host_);
        ASSERT_TRUE(socket.ok()) << socket.error().message;
        socket_.emplace(std::move(*socket));
        auto pairing = pair_with_host(*socket_, host_, {}, [&](std::string_view line) { client_lines_ += line; });
        ASSERT_TRUE(pairing.ok()) << pairing.error().message << "\n" << client_lines_;
        pairing_ = std::move(*pairing);
    }

    void TearDown() override {
        content_.reset();
        if (control_) control_->quit = true;
        if (service_.joinable()) service_.join();
    }

    // Through the injector, as the headset's input arrives: absolute 0..65535 across the screen.
    void move_pointer(std::uint32_t x, std::uint32_t y) {
        const auto absolute = [](std::uint32_t p, std::uint32_t size) {
            return static_cast<std::int32_t>((p * 65535 + (size - 1) / 2) / (size - 1));
        };
        const InputRecord move =
            InputRecord::mouse_event(absolute(x, kScreenWidth), absolute(y, kScreenHeight), 0,
                                     kMouseEventMove | kMouseEventAbsolute | kMouseEventVirtualDesk);
        injector_->inject({&move, 1});
    }

    std::string host_log() const {
        const auto bytes = read_file(dir_.file("veilcast.log"));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    test::Xvfb xvfb_{"1920x1080x24"};
    test::TempDir dir_;
    test::ScopedEnv data_dir_{"VEILCAST_DATA_DIR", dir_.path()};
    std::shared_ptr<ControlState> control_;
    ServiceConfig config_;
    SocketAddress host_;
    std::unique_ptr<InputInjector> injector_;
    std::unique_ptr<MovingContent> content_;
    std::thread service_;
    std::optional<UdpSocket> socket_;
    ClientPairing pairing_;
    std::string client_lines_;
};

// One square of the decoded pictures, luma only: `size` × `size` bytes per frame.
struct Patch {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t size = 48;
};

// Every frame of the H.264 file decoded by ffmpeg and cut down to `patch`.
std::vector<std::vector<std::uint8_t>> decode_patches(const test::Xvfb& tools, const std::string& stream,
                                                      const std::string& out, const Patch& patch) {
    const auto result = tools.run("ffmpeg", {"-v", "error", "-y", "-i", stream, "-vf",
                                             "crop=" + std::to_string(patch.size) + ":" + std::to_string(patch.size) +
                                                 ":" + std::to_string(patch.x) + ":" + std::to_string(patch.y),
                                             "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", out});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto bytes = read_file(out);
    std::vector<std::vector<std::uint8_t>> frames;
    if (!bytes) return frames;
    const std::size_t frame_size = static_cast<std::size_t>(patch.size) * patch.size;
    for (std::size_t at = 0; at + frame_size <= bytes->size(); at += frame_size) {
        frames.emplace_back(bytes->begin() + static_cast<std::ptrdiff_t>(at),
                            bytes->begin() + static_cast<std::ptrdiff_t>(at + frame_size));
    }
    return frames;
}

// The default X cursor is a black cross outlined in white: on the black desktop only its
// outline is bright.
std::size_t bright_pixels(const std::vector<std::uint8_t>& patch) {
    return static_cast<std::size_t>(std::count_if(patch.begin(), patch.end(), [](std::uint8_t y) { return y > 128; }));
}

TEST_F(PipelineE2E, StreamsTheMovingDesktopWithThePointerWhereXTestPutIt) {
    const Patch before{400 - 24, 800 - 24};
    const Patch after{1500 - 24, 800 - 24};
    move_pointer(400, 800);

    auto connection = connect_to_host(*socket_, host_, pairing_, [&](std::string_view line) { client_lines_ += line; });
    ASSERT_TRUE(connection.ok()) << connection.error().message;

    // A second after the stream began, the pointer goes elsewhere; the stream goes on.
    std::atomic<bool> streaming{false};
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!streaming && !done) std::this_thread::sleep_for(10ms);
        if (done) return;
        std::this_thread::sleep_for(1s);
        move_pointer(1500, 800);
    });
    const std::string stream_path = dir_.file("stream.h264");
    auto counters =
        receive_stream(*socket_, host_, std::move(*connection), 300, stream_path, [&](std::string_view line) {
            client_lines_ += line;
            if (line.rfind("stream ", 0) == 0) streaming = true;
        });
    done = true;
    mover.join();

    ASSERT_TRUE(counters.ok()) << counters.error().message;
    EXPECT_EQ(counters->frames, 300u) << client_lines_ << host_log();
    EXPECT_EQ(counters->rejected, 0u);
    EXPECT_NE(client_lines_.find("stream 1920x1080 @60 codec 1\n"), std::string::npos) << client_lines_;

    const auto at_before = decode_patches(xvfb_, stream_path, dir_.file("before.y"), before);
    const auto at_after = decode_patches(xvfb_, stream_path, dir_.file("after.y"), after);
    ASSERT_EQ(at_before.size(), 300u) << "every received frame decodes";
    ASSERT_EQ(at_after.size(), 300u);
    EXPECT_GT(bright_pixels(at_before.front()), 10u) << "the pointer at its first place";
    EXPECT_LT(bright_pixels(at_after.front()), 3u) << "nothing yet where it goes";
    EXPECT_LT(bright_pixels(at_before.back()), 3u) << "the pointer left its first place";
    EXPECT_GT(bright_pixels(at_after.back()), 10u) << "the pointer at its new place";
}

TEST_F(PipelineE2E, AHeadsetWidthRequestResizesTheStreamFromAKeyFrame) {
    auto connection = connect_to_host(*socket_, host_, pairing_, [&](std::string_view line) { client_lines_ += line; });
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    HeadsetLink link(*socket_, host_, std::move(*connection));

    // The stream as it starts: the desktop's size, and frames coming.
    std::optional<StatusMessage> first_status;
    FrameAssembler assembler;
    std::uint32_t frames = 0;
    for (const Instant until = now() + 20s; now() < until && (!first_status || frames < 5);) {
        const auto message = link.next();
        if (!message) continue;
        if (message->type == kTypeStatus && !first_status) {
            // The port is open before the capture: a STATUS sent before the session published
            // its stream describes none (0 x 0).
            const auto status = parse_status(message->plaintext);
            if (status && status->stream_width != 0) first_status = status;
        } else if (message->type == kTypeVideo && assembler.add(message->plaintext).frame) {
            ++frames;
        }
    }
    ASSERT_TRUE(first_status) << host_log();
    EXPECT_EQ(first_status->stream_width, kScreenWidth);
    EXPECT_EQ(first_status->stream_height, kScreenHeight);
    ASSERT_GE(frames, 5u) << host_log();

    // The headset asks for 1280 pixels, repeating its state as a headset does, until a STATUS
    // carries the new size (the host confirms a new size for 2 s first).
    std::array<std::uint8_t, 16> state{};
    const std::size_t state_size = write_headset_state(HeadsetStateMessage{1280}, state);
    ASSERT_GT(state_size, 0u);
    std::optional<StatusMessage> resized;
    Instant last_state{};
    for (const Instant until = now() + 20s; now() < until && !resized;) {
        if (now() - last_state >= 500ms) {
            link.send(kTypeHeadsetState, ByteView(state.data(), state_size));
            last_state = now();
        }
        const auto message = link.next();
        if (!message || message->type != kTypeStatus) continue;
        const auto status = parse_status(message->plaintext);
        if (status && status->stream_width != kScreenWidth) resized = status;
    }
    ASSERT_TRUE(resized) << "no STATUS with a new size\n" << host_log();
    EXPECT_EQ(resized->stream_width, 1280u);
    EXPECT_EQ(resized->stream_height, 720u);
    EXPECT_EQ(resized->desktop_width, kScreenWidth);
    EXPECT_EQ(resized->desktop_height, kScreenHeight);

    // The frames after it begin with a key frame, and they decode at the new size.
    std::optional<bool> first_is_key;
    FrameAssembler resized_frames;
    const std::string stream_path = dir_.file("resized.h264");
    ASSERT_TRUE(write_file(stream_path, ByteView{}, Privacy::Default).ok());
    std::uint32_t counted = 0;
    for (const Instant until = now() + 20s; now() < until && counted < 30;) {
        const auto message = link.next();
        if (!message || message->type != kTypeVideo) continue;
        if (!first_is_key && message->plaintext.size() > kVideoHeaderSize) {
            first_is_key = (message->plaintext[8] & kVideoKeyFrame) != 0;
        }
        const auto outcome = resized_frames.add(message->plaintext);
        if (!outcome.frame) continue;
        ++counted;
        const std::string_view bytes(reinterpret_cast<const char*>(outcome.frame->data()), outcome.frame->size());
        ASSERT_TRUE(append_to_file(stream_path, bytes, Privacy::Default).ok());
    }
    link.send(kTypeBye, ByteView{});
    ASSERT_TRUE(first_is_key) << "no frame after the resize";
    EXPECT_TRUE(*first_is_key) << "the first frame at the new size is a key frame";
    EXPECT_EQ(counted, 30u);
    EXPECT_EQ(link.rejected(), 0u);

    const auto probe = xvfb_.run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=width,height", "-of", "csv=p=0", stream_path});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out, "1280,720\n");
    EXPECT_NE(host_log().find("stream size 1280x720 (headset asked for 1280 px wide)"), std::string::npos)
        << host_log();
}

}  // namespace
}  // namespace veilcast
