// The streaming service and its session loop, with a fake capture, fake encoders, and a clock
// and a backoff sleep that move only when the test says; the service's UDP socket, its Endpoint
// and the receive thread are real, on loopback, and a headset scripted here (or the test
// client) connects to them where a test needs one.
#include "video/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "net/crypto.hpp"
#include "net/devices.hpp"
#include "net/protocol.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"
#include "support/temp_dir.hpp"
#include "video/priority.hpp"
#include "video/session_fakes.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::CaptureLog;
using test::EncoderLog;
using test::FakeCapture;
using test::FakeClock;
using test::monitor_at;
using test::ScopedEnv;
using test::TempDir;

// Polls `condition` for up to two seconds of real time.
bool eventually(const std::function<bool()>& condition) {
    // now() is real time and not the test's FakeClock, because what is waited for happens on the
    // receive thread. The condition is tried before the limit, so one that already holds returns
    // at once.
    const Instant until = now() + 2s;
    while (!condition()) {
        if (now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// ---- The scripted headset ------------------------------------------------------------------

class Headset {
public:
    struct Message {
        std::uint8_t type = 0;
        Bytes plaintext;
    };

    // A constructor can't return an error, so a socket that does not open is recorded as a test
    // failure and leaves socket_ empty; connect() then answers false.
    explicit Headset(const SocketAddress& host) : host_(host) {
        auto socket = open_client_socket(host);
        if (!socket) {
            ADD_FAILURE() << socket.error().message;
            return;
        }
        socket_.emplace(std::move(*socket));
    }

    // Has to succeed before send() or drain() is used, as both reach into connection_ without a
    // check. Twenty tries of 250 ms allow about 5 s for the receive thread to answer.
    bool connect(const ClientPairing& pairing) {
        if (!socket_) return false;
        auto connection = connect_to_host(
            *socket_, host_, pairing, [](std::string_view) {}, ConnectTries{20, 250ms});
        if (!connection) {
            ADD_FAILURE() << connection.error().message;
            return false;
        }
        connection_.emplace(std::move(*connection));
        return true;
    }

    // Seals with the key of the headset's own direction; drain() opens with the other one. The
    // message is then handled on the receive thread, so tests wait with eventually() for its
    // effect before they run a pass.
    void send(std::uint8_t type, ByteView plaintext) {
        std::array<std::uint8_t, kDatagramBufferSize> datagram;
        const auto sealed = connection_->ciphers.headset_to_host.seal(type, plaintext, datagram);
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(socket_->send_to(ByteView(datagram.data(), *sealed), host_));
    }

    void send_headset_state(const HeadsetStateMessage& message) {
        std::array<std::uint8_t, 16> plaintext;
        const std::size_t size = write_headset_state(message, plaintext);
        send(kTypeHeadsetState, ByteView(plaintext.data(), size));
    }

    // Both numbers are running totals since the connection and not the counts of the last second.
    void send_report(std::uint32_t received, std::uint32_t lost) {
        std::array<std::uint8_t, 32> plaintext;
        const std::size_t size = write_report({received, lost, 0}, std::nullopt, plaintext);
        send(kTypeReport, ByteView(plaintext.data(), size));
    }

    // Everything the host sent until 50 ms pass without a datagram, opened.
    std::vector<Message> drain() {
        std::vector<Message> messages;
        std::array<std::uint8_t, kDatagramBufferSize> datagram;
        std::array<std::uint8_t, kDatagramBufferSize> plaintext;
        // The loop ends when the socket's receive wait passes with nothing to read, so a call
        // costs at least that wait in real time.
        while (const auto got = socket_->receive(datagram)) {
            const auto opened =
                connection_->ciphers.host_to_headset.open(ByteView(datagram.data(), got->length), plaintext);
            if (!opened) {
                ADD_FAILURE() << "a datagram from the host did not open";
                // The failure is recorded but the reading goes on, so that later datagrams don't
                // stay queued for the next drain().
                continue;
            }
            // The bytes are copied out, because the buffer is written again by the next datagram.
            messages.push_back({opened->type, Bytes(plaintext.begin(), plaintext.begin() + opened->length)});
        }
        return messages;
    }

    // Keeps the order of arrival, so index 0 is the first message of that type.
    static std::vector<Message> of_type(const std::vector<Message>& all, std::uint8_t type) {
        std::vector<Message> out;
        for (const Message& m : all) {
            if (m.type == type) out.push_back(m);
        }
        return out;
    }

private:
    SocketAddress host_;
    std::optional<UdpSocket> socket_;
    std::optional<Connection> connection_;
};

// ---- Fixture -------------------------------------------------------------------------------

class SessionTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which tests then read from the socket's local
    // address. Staying on loopback and leaving priorities alone keeps the tests from disturbing
    // the machine or each other.
    void SetUp() override {
        config.port = 0;
        config.bind_addr = IpAddress::v4(127, 0, 0, 1);
        config.raise_priority = false;
    }

    // The control state around a store with one paired headset ("Desk headset") or none.
    void make_control(bool paired) {
        // Has to run before service_endpoint() or open_session(), which pass `control` on. The
        // store is read from the directory that VEILCAST_DATA_DIR names.
        auto store = load();
        ASSERT_TRUE(store.ok()) << store.error().message;
        if (paired) {
            PairingKey key{};
            // A fixed pattern, 1, 4, 7 and so on, so that the host's store and the scripted
            // headset hold the same key on every run.
            for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
            auto id = add(*store, "Desk headset", key);
            ASSERT_TRUE(id.ok());
            // The headset's half of the pairing: the host's id, the id the store gave it, and the
            // same key. Without `paired` it stays empty, and open_connected() can't be used.
            pairing.emplace();
            pairing->host_id = store->host_id;
            pairing->headset_id = *id;
            pairing->key = key;
        }
        control = ControlState::create(std::move(*store), PairingPrompt{});
    }

    // The functions hold `this` and read the fixture's fields when they are called, so a test can
    // set monitors, logs or errors up to the moment the session uses them. It returns a new set
    // each time, which a test may change before it passes it on.
    SessionBackends backends() {
        SessionBackends b;
        b.list_monitors = [this]() -> Result<std::vector<MonitorInfo>> { return monitors; };
        b.open_capture = [this](std::size_t index) -> Result<std::unique_ptr<DesktopCapture>> {
            // Noted before the index is judged, so refused attempts are in the list as well.
            capture_log.opened_indices.push_back(index);
            // choose_monitor() lets an index that is too large pass, so the refusal has to come
            // from here.
            if (index >= monitors.size()) return make_error("monitor index not found");
            return std::unique_ptr<DesktopCapture>(std::make_unique<FakeCapture>(monitors[index], capture_log));
        };
        b.encoders = [this](const DesktopCapture&, const EncoderConfig& encoder_config) {
            return test::fake_candidates(encoder_log, encoder_config);
        };
        b.raise_priorities = [](const DesktopCapture&) { return std::vector<std::string>{}; };
        b.clock = clock.function();
        b.start_audio = nullptr;  // the session's sound has tests of its own
        b.create_injector = [this](DesktopCapture& capture) -> Result<std::unique_ptr<InputInjector>> {
            // Recorded before the error is returned, so a failed attempt to make an injector is
            // counted too.
            injector_captures.push_back(capture.monitor().name);
            if (injector_error) return make_error(*injector_error);
            return std::unique_ptr<InputInjector>(std::make_unique<CountingInjector>(injected));
        };
        b.create_gamepads = [this](RumbleSender rumble,
                                   std::shared_ptr<std::atomic<bool>>) -> std::unique_ptr<GamepadSink> {
            return std::make_unique<EchoGamepads>(gamepad_states, std::move(rumble));
        };
        return b;
    }

    // The injector the session hands to the receive loop: counts the records it is given.
    class CountingInjector final : public InputInjector {
    public:
        // The count is a reference into the fixture and atomic, because the receive thread adds to
        // it while the test reads it.
        explicit CountingInjector(std::atomic<int>& count) : count_(count) {}
        std::string name() const override { return "counter"; }
        void inject(std::span<const InputRecord> records) override { count_ += static_cast<int>(records.size()); }
        VirtualScreen virtual_screen() override { return {0, 0, 2560, 1440}; }
        std::uint16_t scan_code(std::uint16_t) override { return 1; }

    private:
        std::atomic<int>& count_;
    };
    // Gamepads that answer every state with a rumble through the session's back-channel.
    class EchoGamepads final : public GamepadSink {
    public:
        EchoGamepads(std::atomic<int>& count, RumbleSender rumble) : count_(count), rumble_(std::move(rumble)) {}
        void on_gamepad(const GamepadMessage& message) override {
            ++count_;
            // Answers on the receive thread from within on_gamepad, with the index it was given,
            // so that the test can see the way back to the headset.
            rumble_(RumbleMessage{message.index, 0x40, 0x20});
        }
        void unplug_all() override {}

    private:
        std::atomic<int>& count_;
        RumbleSender rumble_;
    };
    // When set, create_injector fails with this text. Set it before the session opens.
    std::optional<std::string> injector_error;
    std::vector<std::string> injector_captures;  // the monitor of each capture asked for an injector
    std::atomic<int> injected{0};
    std::atomic<int> gamepad_states{0};

    // The service's network, opened once per test as the service opens it once.
    std::shared_ptr<Endpoint> service_endpoint() {
        // The first call opens the network and later calls return the same endpoint, so a change
        // to config.port after that has no effect. On failure the test is marked failed and the
        // caller gets null.
        if (!network) {
            auto opened = ServiceEndpoint::open(config, control, backends());
            if (!opened) {
                ADD_FAILURE() << opened.error().message;
                return nullptr;
            }
            network = std::move(*opened);
        }
        return network->endpoint();
    }

    // Returns null after recording the failure. Tests that expect the opening to fail call
    // StreamSession::open themselves for that reason.
    std::unique_ptr<StreamSession> open_session() {
        auto endpoint = service_endpoint();
        if (!endpoint) return nullptr;
        auto session = StreamSession::open(config, control, endpoint, backends());
        if (!session) {
            ADD_FAILURE() << session.error().message;
            return nullptr;
        }
        return std::move(*session);
    }

    // A session with the scripted headset connected to it.
    std::unique_ptr<StreamSession> open_connected(std::optional<Headset>& headset) {
        auto session = open_session();
        if (!session) return nullptr;
        // The host's port is known only once the network is open, so the headset is made after the
        // session.
        headset.emplace(*session->endpoint().socket().local_address());
        if (!headset->connect(*pairing)) return nullptr;
        // The headset's connect() returns as soon as it has its answer; the endpoint's flag is set
        // on the receive thread, so it is waited for.
        EXPECT_TRUE(eventually([&] { return session->endpoint().connected(); }));
        return session;
    }

    // The clock moves first and the pass runs after it, so `advance` is the time the session sees
    // since the previous pass. The ASSERT leaves this helper but not the calling test.
    void pass(StreamSession& session, Duration advance) {
        clock.advance(advance);
        const Status done = session.run_pass();
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    std::string log() {
        const auto bytes = read_file(dir.file("veilcast.log"));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    TempDir dir;
    // The initializer reads dir.path(), so `dir` has to be declared above. The store and the log
    // both end up in that directory.
    ScopedEnv data_dir{"VEILCAST_DATA_DIR", dir.path()};
    FakeClock clock;
    CaptureLog capture_log;
    EncoderLog encoder_log;
    std::vector<MonitorInfo> monitors{monitor_at("MAIN", 0, 0, 2560, 1440)};
    std::shared_ptr<ControlState> control;
    std::optional<ClientPairing> pairing;
    ServiceConfig config;
    std::unique_ptr<ServiceEndpoint> network;  // last: it stops "rx" before the rest goes
};

// VIDEO plaintext: frame number u32 at 0, flags at 8 with bit 0 for a key frame.
constexpr std::uint8_t kVideoKeyFrameFlag = 0x01;
// Reads fixed offsets without looking at the length, so pass only messages of type kTypeVideo.
std::uint32_t video_frame_number(const Headset::Message& m) { return load_u32le(m.plaintext.data()); }
bool video_key_frame(const Headset::Message& m) { return (m.plaintext[8] & kVideoKeyFrameFlag) != 0; }

// ---- Backoff -------------------------------------------------------------------------------

TEST(ServiceBackoff, QuickFailuresWaitLongerUpToFifteenSeconds) {
    std::chrono::seconds backoff = kFirstBackoff;
    std::vector<long> waits;
    for (int i = 0; i < 7; ++i) {
        // The step's own backoff is fed into the next call, as the service does between sessions.
        // Doubling gives 1, 2, 4, 8, and the next value, 16, is cut to 15.
        const BackoffStep step = backoff_after_error(backoff, 2s);
        waits.push_back(static_cast<long>(step.wait.count()));
        backoff = step.backoff;
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 15, 15, 15}));
}

TEST(ServiceBackoff, ASessionThatRanMoreThanThirtySecondsWaitsOneSecond) {
    // `expected` holds the wait first and then the backoff for the next failure. After a long run
    // the wait drops to 1 s and the next to 2 s; after a short one the given backoff is used and
    // then doubled up to 15 s.
    struct Case {
        std::chrono::seconds backoff;
        Duration ran;
        BackoffStep expected;
    };
    const Case cases[] = {
        {15s, 31s, {1s, 2s}}, {15s, 30s + 1ns, {1s, 2s}}, {15s, 30s, {15s, 15s}},  // exactly 30 s is not more than 30 s
        {8s, 0s, {8s, 15s}},  {4s, 29s, {4s, 8s}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backoff_after_error(c.backoff, c.ran), c.expected)
            << c.backoff.count() << " s after " << std::chrono::duration<double>(c.ran).count() << " s";
    }
}

// The wait's own time: each slice moves the clock by 100 ms and sleeps for no real time.
struct SliceClock {
    // Counts the slices and calls on_slice after the clock has moved, so a callback that sees
    // slices == 3 is at the end of the third slice. The sleeper holds `this`, so the object has to
    // outlive the wait and stay where it is.
    FakeClock clock;
    int slices = 0;
    std::function<void()> on_slice;
    BackoffSleeper sleeper() {
        return [this] {
            ++slices;
            clock.advance(kBackoffSlice);
            if (on_slice) on_slice();
        };
    }
};

TEST(ServiceBackoff, QuitEndsALongWaitAtTheNextSlice) {
    std::atomic<bool> quit{false};
    SliceClock time;
    time.on_slice = [&] {
        if (time.slices == 3) quit.store(true);
    };
    // True means that quit ended the wait. The full 15 s would take 150 slices; the flag set in
    // the third is seen before a fourth begins.
    EXPECT_TRUE(wait_unless_quit(quit, time.clock.at + 15s, time.clock.function(), time.sleeper()));
    EXPECT_EQ(time.slices, 3);
}

TEST(ServiceBackoff, AWaitWithoutQuitLastsUntilItsEnd) {
    std::atomic<bool> quit{false};
    SliceClock time;
    const Instant until = time.clock.at + 250ms;
    EXPECT_FALSE(wait_unless_quit(quit, until, time.clock.function(), time.sleeper()));
    EXPECT_EQ(time.slices, 3);  // 300 ms: the first slice end at or after 250 ms
    EXPECT_GE(time.clock.at, until);
}

// ---- Pure rules ----------------------------------------------------------------------------

TEST(ServiceMonitorChoice, ChoiceThenIndexThenPrimary) {
    // MAIN at 0, 0 is the primary and stands second on purpose: a fallback that simply took the
    // first entry would fail the cases that expect 1.
    const std::vector<MonitorInfo> monitors{monitor_at("LEFT", -1920, 0, 1920, 1080),
                                            monitor_at("MAIN", 0, 0, 2560, 1440),
                                            monitor_at("TOP", 0, -1080, 1920, 1080)};
    struct Case {
        std::optional<std::string> choice;
        std::size_t index;
        std::size_t expected;
    };
    const Case cases[] = {
        {"TOP", 0, 2},        {"TOP", 1, 2},   // the tray's choice wins over --monitor
        {"GONE", 0, 1},                        // missing: the primary, although it is not first
        {std::nullopt, 0, 1}, {"GONE", 2, 2},  // --monitor when not 0
        {std::nullopt, 7, 7},                  // not checked here: open_capture refuses it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_monitor(monitors, c.choice, c.index), c.expected)
            << c.choice.value_or("-") << " / " << c.index;
    }
    // Without a primary the first monitor is taken. An empty list gives 0 as well, an index that
    // does not exist, so the caller has to leave the refusal to open_capture.
    const std::vector<MonitorInfo> no_primary{monitor_at("A", 100, 0, 800, 600)};
    EXPECT_EQ(choose_monitor(no_primary, std::nullopt, 0), 0u);
    EXPECT_EQ(choose_monitor({}, std::string("A"), 0), 0u);
}

TEST(ServiceStatus, PrecedenceAndTexts) {
    // The inputs are added one after another and the earlier ones stay set, so each new text
    // proves that its cause outranks those before it: paused over connected, connected over
    // pairing, pairing over no paired headset.
    StatusInputs in;
    in.paired_headsets = 1;
    EXPECT_EQ(session_status(in, Lang::English), (SessionStatus{StatusKind::Neutral, "Waiting for the headset"}));
    EXPECT_EQ(session_status(in, Lang::French), (SessionStatus{StatusKind::Neutral, "En attente du casque"}));
    in.paired_headsets = 0;
    EXPECT_EQ(session_status(in, Lang::English), (SessionStatus{StatusKind::Neutral, "No paired headset"}));
    in.pairing_open = true;
    EXPECT_EQ(session_status(in, Lang::English),
              (SessionStatus{StatusKind::Pairing, "Pairing: open the PC screen in the headset"}));
    in.headset_name = "Living room headset";
    in.codec = Codec::Hevc;
    EXPECT_EQ(session_status(in, Lang::English),
              (SessionStatus{StatusKind::Connected, "Connected: Living room headset (HEVC)"}));
    EXPECT_EQ(session_status(in, Lang::French),
              (SessionStatus{StatusKind::Connected, "Connecté : Living room headset (HEVC)"}));
    // The headset's name and codec are still set here, yet the pause decides the text.
    in.paused = true;
    EXPECT_EQ(session_status(in, Lang::English), (SessionStatus{StatusKind::Neutral, "Paused"}));
    EXPECT_EQ(error_status_text("boom", Lang::English), "Error: boom");
    EXPECT_EQ(error_status_text("boom", Lang::French), "Erreur : boom");
}

TEST(ServiceRules, ScaleCodecAndLogLines) {
    // The scale is dpi × 100 / 96, so 144 gives 150 and 120 gives 125. An unknown dpi, or one
    // below 48, counts as 100 %.
    EXPECT_EQ(monitor_scale_percent(std::nullopt), 100u);
    EXPECT_EQ(monitor_scale_percent(47), 100u);
    EXPECT_EQ(monitor_scale_percent(48), 50u);
    EXPECT_EQ(monitor_scale_percent(96), 100u);
    EXPECT_EQ(monitor_scale_percent(144), 150u);
    EXPECT_EQ(monitor_scale_percent(120), 125u);
    EXPECT_EQ(monitor_scale_percent(960), 1000u);  // the log shows it uncapped

    ServiceConfig config;
    // Without an override the choice passes through unchanged; an override on the command line
    // replaces it.
    EXPECT_EQ(session_codec_choice(config, CodecChoice::Hevc), CodecChoice::Hevc);
    config.codec_override = Codec::H264;
    EXPECT_EQ(session_codec_choice(config, CodecChoice::Av1), CodecChoice::H264);

    EXPECT_EQ(port_unavailable_message(47800, "bind: Address already in use (errno 98)"),
              "UDP port 47800 unavailable (bind: Address already in use (errno 98)) - is veilcast already running?");
    EXPECT_EQ(capture_log_line(monitor_at("\\\\.\\DISPLAY1", 0, 0, 1, 1), 3840, 2160, 150, "NVENC", Codec::Av1, 40000),
              "capture \\\\.\\DISPLAY1 3840x2160 (scale 150 %) on Test Adapter, encoder NVENC Av1 40000 kbps");
}

TEST(ServiceLatency, LogLineAveragesAndMaxima) {
    // Each sample is wait, encode, send. The waits average (1 + 2 + 0 + 7) / 4 = 2.5 with a
    // maximum of 7, and the sends average 1.75 / 4 = 0.4375, shown as 0.4.
    const std::vector<LatencySample> samples{{1.0, 3.0, 0.25}, {2.0, 5.0, 1.0}, {0.0, 1.0, 0.0}, {7.0, 3.0, 0.5}};
    EXPECT_EQ(latency_log_line(samples, 1920, 1080, 72),
              "latency PC (4 frames 1920x1080 @72): wait 2.5/7.0 ms, encode 3.0/5.0 ms, "
              "send 0.4/1.0 ms (avg/max)");
}

TEST(ServicePointer, PositionAndRepeatRules) {
    // The message carries the hot spot and not the corner: x is 99 + 1 = 100, scaled by 65535 over
    // the last column, 1000; y is -5 + 2 = -3, which is clamped to 0.
    PointerState pointer;
    pointer.visible = true;
    pointer.x = 99;
    pointer.y = -5;
    pointer.shape_serial = 0;
    pointer.shape_info.hot_x = 1;
    pointer.shape_info.hot_y = 2;
    // No shape yet: not visible. The hot spot is clamped into the desktop.
    PointerMessage m = pointer_position_message(pointer, 1001, 501);
    EXPECT_FALSE(m.visible);
    EXPECT_EQ(m.x, 100 * 65535 / 1000);
    EXPECT_EQ(m.y, 0);
    // A serial other than 0 says that there is a shape, and with it the pointer becomes visible.
    // The x of 5001 is clamped to 1000 and so becomes 65535.
    pointer.shape_serial = 9;
    pointer.x = 5000;
    m = pointer_position_message(pointer, 1001, 501);
    EXPECT_TRUE(m.visible);
    EXPECT_EQ(m.x, 65535);
    EXPECT_EQ(m.shape_serial, 9u);

    const PointerMessage other{true, 1, 2, 9};
    struct Case {
        std::optional<PointerMessage> last;
        Duration since;
        bool due;
    };
    // A position that differs from the last one, or is the first, may go out after 8 ms. The same
    // position is repeated only when more than 250 ms have passed, so exactly 250 is not yet due.
    const Case cases[] = {
        {std::nullopt, 8ms, true}, {std::nullopt, 7ms, false}, {other, 8ms, true},
        {other, 7ms, false},       {m, 250ms, false},          {m, 251ms, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pointer_message_due(c.last, m, c.since), c.due)
            << std::chrono::duration<double, std::milli>(c.since).count() << " ms";
    }
}

#ifndef _WIN32
TEST(ServicePriority, OnLinuxOnlyTheThreadIsRaisedAndAFailureIsNamed) {
    // On a thread of its own: the nice value belongs to the calling thread.
    std::vector<std::string> failed;
    int after = 0;
    std::thread worker([&] {
        failed = raise_priorities(nullptr);
        // On Linux the nice value belongs to a thread, so asking with the thread's own id reads
        // what raise_priorities() changed here.
        after = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    });
    worker.join();
    // Whether the value may be raised depends on the rights of the user who runs the tests, so
    // both outcomes are accepted. What is checked is that the returned list agrees with the value
    // really in force.
    if (failed.empty()) {
        EXPECT_LE(after, -10);
    } else {
        EXPECT_EQ(failed, (std::vector<std::string>{"thread priority"}));
        EXPECT_GT(after, -10);
    }
    EXPECT_EQ(priority_failure_line({"process priority", "GPU scheduling class"}),
              "priority: could not set process priority, GPU scheduling class");
}
#endif

// ---- Set-up --------------------------------------------------------------------------------

TEST_F(SessionTest, MissingChosenMonitorFallsBackToThePrimaryAndRestartIsCleared) {
    // The primary is the second entry, so opened index 1 shows that the fallback looked for the
    // primary and did not take the first monitor.
    monitors = {monitor_at("SIDE", 2560, 0, 1920, 1080), monitor_at("MAIN", 0, 0, 2560, 1440)};
    make_control(false);
    control->set_monitor_choice(std::string("GONE"));  // also asks for a restart
    ASSERT_TRUE(control->restart.load());
    auto session = open_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(capture_log.opened_indices, (std::vector<std::size_t>{1}));
    EXPECT_EQ(control->displayed_monitor(), "MAIN");
    // Opening the session has to clear the flag, as it asks for what has just been done; left set,
    // it would end the new session at once.
    EXPECT_FALSE(control->restart.load());
    EXPECT_TRUE(session->running());
}

TEST_F(SessionTest, SetUpLogsTheCaptureAndPublishesTheStreamInfo) {
    make_control(false);
    // The capture reports 144 dpi, which is the 150 % seen in the log line and in the stream info.
    capture_log.dpi = 144;
    config.fixed_width = 1920;  // 2560 wide: bucket 1920 from the start
    auto session = open_session();
    ASSERT_TRUE(session);
    // The height follows the desktop's shape: 1440 × 1920 / 2560 = 1080.
    EXPECT_EQ(capture_log.resizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1920, 1080}}));
    // A single opening, at the final size: the picture was resized before the encoder was made, so
    // nothing is opened at 2560 and thrown away.
    EXPECT_EQ(encoder_log.events, (std::vector<std::string>{"open #1 Av1 1920x1080 60 fps 40000 kbps"}));
    EXPECT_NE(log().find("capture MAIN 2560x1440 (scale 150 %) on Test Adapter, encoder fake Av1 40000 kbps"),
              std::string::npos)
        << log();
    const StreamInfo info = session->endpoint().stream_info();
    EXPECT_EQ(info.stream_width, 1920u);
    EXPECT_EQ(info.stream_height, 1080u);
    EXPECT_EQ(info.desktop_width, 2560u);
    EXPECT_EQ(info.dpi_scale_percent, 150u);
    EXPECT_EQ(info.frame_rate, 60u);
    EXPECT_EQ(info.codec, Codec::Av1);
    // The pacing rate is ten times the bitrate counted in bits: 40000 kbps gives 400 000 000. The
    // tests below expect the same ratio after each change of bitrate.
    EXPECT_EQ(session->endpoint().pacing_rate.load(), 400'000'000u);
}

TEST_F(SessionTest, ASettingsCodecThatWillNotOpenFallsBackToAutoWithOneLogLine) {
    // With H.264 as the one codec that opens, the AV1 of the settings fails first, and the second
    // try with Auto ends on H.264.
    encoder_log.available = {Codec::H264};
    make_control(false);
    control->codec_choice = CodecChoice::Av1;  // from the settings
    auto session = open_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->encoder().codec(), Codec::H264);
    EXPECT_EQ(
        count_of(log(),
                 "AV1 unavailable on this GPU (no usable hardware encoder (fake Av1: not supported)), using Auto"),
        1u)
        << log();
    EXPECT_EQ(control->codec_choice.load(), CodecChoice::Av1);  // the setting keeps its value
}

TEST_F(SessionTest, ACommandLineCodecThatWillNotOpenEndsTheSessionWithoutFallback) {
    encoder_log.available = {Codec::H264};
    make_control(false);
    config.codec_override = Codec::Av1;
    // Opened directly, because open_session() would record the expected error as a test failure.
    auto session = StreamSession::open(config, control, service_endpoint(), backends());
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message, "no usable hardware encoder (fake Av1: not supported)");
    EXPECT_EQ(log().find("unavailable on this GPU"), std::string::npos);
    // The capture had been opened before the encoder was tried, so a failed opening has to give it
    // back.
    EXPECT_EQ(capture_log.released, 1);
}

TEST_F(SessionTest, APortInUseFailsTheServiceNetworkWithItsText) {
    make_control(false);
    // The blocker takes a port the system picked and holds it until the test ends, so the
    // service's own bind to that port has to fail.
    auto blocker = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(blocker.ok());
    config.port = blocker->local_address()->port;
    auto opened = ServiceEndpoint::open(config, control, backends());
    ASSERT_FALSE(opened.ok());
    const std::string& message = opened.error().message;
    // The part between the brackets is the system's error text, which differs between platforms,
    // so only the beginning and the end are compared.
    EXPECT_EQ(message.rfind(format("UDP port {} unavailable (", config.port), 0), 0u) << message;
    const std::string tail = ") - is veilcast already running?";
    // Without this check a message shorter than the tail would make the subtraction below wrap
    // around.
    ASSERT_GT(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    EXPECT_EQ(log().find("listening on UDP"), std::string::npos) << log();
}

TEST_F(SessionTest, TheListeningLineNamesTheBoundPortAndThePairedHeadsets) {
    make_control(true);
    // No session is opened: the line is written when the network opens, which happens once per
    // service and not per session.
    ASSERT_TRUE(service_endpoint());
    // The configuration asks for port 0, so the line has to show the port that was really bound.
    const std::uint16_t port = network->endpoint()->socket().local_address()->port;
    ASSERT_NE(port, 0);
    EXPECT_EQ(count_of(log(), listening_log_line(port, 1)), 1u) << log();
    EXPECT_EQ(listening_log_line(47800, 0), "listening on UDP 47800 (0 paired headset(s))");
}

// ---- Idle ----------------------------------------------------------------------------------

TEST_F(SessionTest, WithoutAHeadsetNothingIsEncodedAndTheStatusFollowsThePairingWindow) {
    make_control(true);
    auto session = open_session();
    ASSERT_TRUE(session);
    // The desktop changes on every pass, so the empty encoder log at the end is due to the absence
    // of a headset and not to a still picture.
    capture_log.next_changes = true;
    const Lang lang = process_lang();

    pass(*session, 1ms);
    EXPECT_EQ(control->status_text(), text(Text::StatusWaiting, lang));
    EXPECT_EQ(control->status_kind.load(), static_cast<std::uint8_t>(StatusKind::Neutral));

    // Opened at the test's own time, since the passes below judge the window by that clock.
    control->open_pairing(clock.at);
    pass(*session, 200ms);
    pass(*session, 50ms);  // 250 ms since the last status, not more: unchanged
    EXPECT_EQ(control->status_text(), text(Text::StatusWaiting, lang));
    pass(*session, 1ms);
    EXPECT_EQ(control->status_text(), text(Text::StatusPairing, lang));
    EXPECT_EQ(control->status_kind.load(), static_cast<std::uint8_t>(StatusKind::Pairing));

    pass(*session, 121s);  // the window has closed
    EXPECT_EQ(control->status_text(), text(Text::StatusWaiting, lang));

    control->paused = true;
    // More than 250 ms have to pass here too, or the status would not be written again and the
    // pause would not show yet.
    pass(*session, 251ms);
    EXPECT_EQ(control->status_text(), text(Text::StatusPaused, lang));

    EXPECT_TRUE(encoder_log.frames.empty());
    // Idle means that not even the picture is composed. The loop below checks that the idle
    // timeout was used for all acquires, during pairing and pause too.
    EXPECT_EQ(capture_log.composed, 0);
    for (std::uint32_t timeout : capture_log.timeouts) EXPECT_EQ(timeout, kIdleAcquireTimeoutMs);
}

TEST_F(SessionTest, WithNoPairedHeadsetTheStatusSaysSo) {
    make_control(false);
    auto session = open_session();
    ASSERT_TRUE(session);
    // The first pass already writes the status; the 250 ms apply between one writing and the next.
    pass(*session, 1ms);
    EXPECT_EQ(control->status_text(), text(Text::StatusNoHeadset, process_lang()));
}

// ---- Streaming -----------------------------------------------------------------------------

TEST_F(SessionTest, AConnectedHeadsetGetsAKeyFrameAndTheStatusNamesIt) {
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    pass(*session, 1ms);  // the receive loop asked for a key frame when the headset connected
    // next_changes was not set, so the frame can't come from the desktop: the connection alone
    // caused it.
    EXPECT_EQ(encoder_log.frames, (std::vector<bool>{true}));
    EXPECT_EQ(control->status_text(), format(text(Text::StatusConnected, process_lang()), "Desk headset", "AV1"));
    EXPECT_EQ(control->status_kind.load(), static_cast<std::uint8_t>(StatusKind::Connected));
    const auto video = Headset::of_type(headset->drain(), kTypeVideo);
    ASSERT_EQ(video.size(), 1u);  // 1000 bytes: one fragment
    EXPECT_EQ(video_frame_number(video[0]), 0u);
    EXPECT_TRUE(video_key_frame(video[0]));
    // Numbers start at 0, and frame_number() is the one the next frame will take.
    EXPECT_EQ(session->frame_number(), 1u);
}

TEST_F(SessionTest, AKeyFrameRequestSoonAfterTheLastIsServedOnce250msHavePassed) {
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    pass(*session, 1ms);  // the forced key frame of the connection
    ASSERT_EQ(encoder_log.frames.size(), 1u);

    headset->send(kTypeKeyframeRequest, {});
    // The request arrives on the receive thread. Without this wait the clock could move before the
    // session has anything to serve.
    ASSERT_TRUE(eventually([&] { return session->endpoint().key_frame_requested.load(); }));
    // The desktop does not change: only the request can make a frame.
    pass(*session, 100ms);
    pass(*session, 149ms);
    EXPECT_EQ(encoder_log.frames.size(), 1u);
    // 100 + 149 = 249 ms after the last key frame, the request is held back but not dropped; one
    // more millisecond reaches 250 and it is served.
    EXPECT_TRUE(session->endpoint().key_frame_requested.load());
    pass(*session, 1ms);
    EXPECT_EQ(encoder_log.frames, (std::vector<bool>{true, true}));
    EXPECT_FALSE(session->endpoint().key_frame_requested.load());

    const auto video = Headset::of_type(headset->drain(), kTypeVideo);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video_frame_number(video[1]), 1u);
    EXPECT_TRUE(video_key_frame(video[1]));
}

TEST_F(SessionTest, AFrameOfTooManyFragmentsIsNotSentButTakesItsNumber) {
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    // A fragment carries 1200 bytes, so this size needs one fragment more than a 16-bit count can
    // express.
    encoder_log.frame_size = 65535 * 1200 + 1;  // 65 536 fragments
    pass(*session, 1ms);
    // The number is used up although nothing was sent, so the headset sees a gap, as after a loss
    // on the network.
    EXPECT_EQ(session->frame_number(), 1u);
    const auto first = headset->drain();
    EXPECT_TRUE(Headset::of_type(first, kTypeVideo).empty());
    EXPECT_TRUE(Headset::of_type(first, kTypeFec).empty());

    // 2500 bytes make fragments of 1200, 1200 and 100 bytes. The 20 ms exceed the frame interval
    // of about 16.7 ms at 60 fps, so the changed picture is encoded on this pass.
    encoder_log.frame_size = 2500;
    capture_log.next_changes = true;
    pass(*session, 20ms);
    EXPECT_EQ(session->frame_number(), 2u);
    const auto video = Headset::of_type(headset->drain(), kTypeVideo);
    ASSERT_EQ(video.size(), 3u);
    for (const auto& fragment : video) EXPECT_EQ(video_frame_number(fragment), 1u);
    EXPECT_FALSE(video_key_frame(video[0]));
}

TEST_F(SessionTest, LossesLowerTheBitrateAndItReturnsToTheMaximumWhenTheHeadsetLeaves) {
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->bitrate_kbps(), 40000u);

    // 94 frames received and 6 lost make 6 % of 100, which cuts the bitrate by a quarter, from
    // 40000 to 30000.
    headset->send_report(94, 6);
    // The report is taken in by the receive thread; a pass before that would judge a window
    // without losses.
    ASSERT_TRUE(eventually([&] { return session->endpoint().loss_report().frames_received == 94; }));
    pass(*session, 1s);  // the once-per-second check judges the window
    EXPECT_EQ(session->bitrate_kbps(), 30000u);
    EXPECT_EQ(encoder_log.bitrates, (std::vector<std::uint32_t>{30000}));
    EXPECT_EQ(session->endpoint().pacing_rate.load(), 300'000'000u);
    EXPECT_NE(log().find("bitrate 40000 -> 30000 kbps (headset lost 6.0 % of frames)"), std::string::npos);

    headset->send(kTypeBye, {});
    ASSERT_TRUE(eventually([&] { return !session->endpoint().connected(); }));
    // Counted before the desktop changes again, so that the comparison at the end covers the two
    // passes after the headset left.
    const std::size_t frames = encoder_log.frames.size();
    capture_log.next_changes = true;
    pass(*session, 1ms);
    pass(*session, 20ms);
    EXPECT_EQ(session->bitrate_kbps(), 40000u);
    // The encoder itself is set back to the maximum, not just the session's figure, so the next
    // headset starts at full bitrate.
    EXPECT_EQ(encoder_log.bitrates, (std::vector<std::uint32_t>{30000, 40000}));
    EXPECT_EQ(session->endpoint().pacing_rate.load(), 400'000'000u);
    EXPECT_EQ(encoder_log.frames.size(), frames);  // nothing encoded without the headset
}

// The whole loop of adaptation over a real socket: a network that drops 5 % of the host's
// datagrams, a headset that assembles frames, asks for a key frame after a loss and reports its
// counters each second, as the headset app does.
TEST_F(SessionTest, AtFivePercentLossTheBitrateStepsDownKeyFramesComeAndTheStreamRecovers) {
    make_control(true);
    encoder_log.frame_size = 3000;  // three fragments and their parity
    capture_log.next_changes = true;
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);

    FrameAssembler assembler;
    std::uint32_t received = 0;
    std::uint32_t lost = 0;
    std::uint32_t noise = 12345;  // the network's own dice, the same on every run
    int key_frame_requests = 0;
    // One second of frames, then what reached the headset, its key-frame request and REPORT.
    auto second = [&](bool lossy) {
        // 60 × 16 667 µs come to just over a second, so the once-per-second check takes place
        // during each call.
        for (int i = 0; i < 60; ++i) pass(*session, std::chrono::microseconds(16'667));
        for (const Headset::Message& m : headset->drain()) {
            // Other messages are passed over before the dice are thrown. The receive loop sends
            // STATUS by real time, and counting it would shift the draws and change the losses
            // from run to run.
            if (m.type != kTypeVideo && m.type != kTypeFec) continue;
            noise = noise * 1664525u + 1013904223u;
            // The upper half of the number is used because the low bits of such a generator repeat
            // after a short period. The dice are thrown even when nothing is dropped.
            if (lossy && (noise >> 16) % 100 < 5) continue;  // the network's 5 %
            // Parity can be lost like any datagram but is not used for repair here, so one dropped
            // fragment of video costs its whole frame.
            if (m.type != kTypeVideo) continue;
            const auto outcome = assembler.add(m.plaintext);
            if (outcome.lost) ++lost;
            if (outcome.frame) ++received;
        }
        // Asked at most once per simulated second. Until a key frame arrives the assembler can't
        // go on, so without the request the loss would last.
        if (assembler.waiting_for_key_frame()) {
            headset->send(kTypeKeyframeRequest, {});
            ++key_frame_requests;
        }
        headset->send_report(received, lost);
        // The next second's first pass judges this report, so it has to have reached the endpoint
        // before the clock moves again.
        ASSERT_TRUE(eventually([&] { return session->endpoint().loss_report().frames_received == received; }));
    };

    for (int i = 0; i < 4; ++i) second(true);
    second(false);  // its first pass judges the last lossy second
    const std::uint32_t stepped_down = session->bitrate_kbps();
    EXPECT_LT(stepped_down, 40000u);
    EXPECT_NE(log().find("bitrate 40000 -> "), std::string::npos);
    // The bounds are loose on purpose: they have to hold for the losses these dice give without
    // fixing an exact number.
    EXPECT_GE(lost, 4u);
    EXPECT_GE(key_frame_requests, 1);
    const auto key_frames = std::count(encoder_log.frames.begin(), encoder_log.frames.end(), true);
    EXPECT_GE(key_frames, 2) << "the connection's key frame and at least one asked for";

    // The loss stops: frames come whole again and, after three clean windows, the bitrate climbs.
    for (int i = 0; i < 5; ++i) second(false);
    // The totals are noted after five clean seconds, so that the last second can be judged alone:
    // no new loss, and at least 50 of its 60 frames complete.
    const std::uint32_t lost_before_last = lost;
    const std::uint32_t received_before_last = received;
    second(false);
    EXPECT_EQ(lost, lost_before_last);
    EXPECT_GE(received - received_before_last, 50u);
    EXPECT_FALSE(assembler.waiting_for_key_frame());
    EXPECT_GT(session->bitrate_kbps(), stepped_down);
}

TEST_F(SessionTest, ANewRequestedWidthResizesReopensTheEncoderSendsStatusAndForcesAKeyFrame) {
    make_control(true);
    // The capture writes the release of its surfaces into the encoder's list, so that the order
    // between the two can be compared below.
    capture_log.surface_events = &encoder_log.events;
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    pass(*session, 1ms);
    HeadsetStateMessage state;
    state.requested_width = 1280;
    headset->send_headset_state(state);
    ASSERT_TRUE(eventually([&] { return session->endpoint().requested_width.load() == 1280; }));
    (void)headset->drain();

    pass(*session, 1s);  // the new size is seen
    pass(*session, 1s);  // and seen again, 1 s later
    // After two passes the new width has been seen for just 1 s. Waiting for agreement keeps a
    // width that is still changing from reopening the encoder again and again.
    EXPECT_TRUE(capture_log.resizes.empty());
    pass(*session, 1s);  // 2 s of agreement: resize
    EXPECT_EQ(capture_log.resizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1280, 720}}));
    // The new encoder opens before the old one closes, and the old surface goes last, as the old
    // encoder may still be using it until then.
    EXPECT_EQ(encoder_log.events, (std::vector<std::string>{"open #1 Av1 2560x1440 60 fps 40000 kbps",
                                                            "open #2 Av1 1280x720 60 fps 40000 kbps", "close #1",
                                                            "free surface 2560x1440"}));  // not before its encoder
    EXPECT_NE(log().find("stream size 1280x720 (headset asked for 1280 px wide)"), std::string::npos);

    // Sent at once; the receive loop's own STATUS every 500 ms may come beside it.
    const auto statuses = Headset::of_type(headset->drain(), kTypeStatus);
    // The last STATUS is read, because an earlier one from the receive loop may still show the old
    // size.
    ASSERT_FALSE(statuses.empty());
    const auto status = parse_status(statuses.back().plaintext);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->stream_width, 1280);
    EXPECT_EQ(status->stream_height, 720);
    EXPECT_EQ(status->desktop_width, 2560);
    EXPECT_EQ(status->codec, static_cast<std::uint8_t>(Codec::Av1));

    const std::size_t frames = encoder_log.frames.size();
    pass(*session, 1ms);  // nothing changed on the desktop, yet the next frame is a key frame
    ASSERT_EQ(encoder_log.frames.size(), frames + 1);
    EXPECT_TRUE(encoder_log.frames.back());
}

TEST_F(SessionTest, TheHeadsetDisplayRateChangesTheFrameRateAndTheBitrateBounds) {
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    HeadsetStateMessage state;
    state.display_rate = 90;
    headset->send_headset_state(state);
    // Waits until the receive thread has stored the rate. Unlike a new width, it is applied by the
    // first check that sees it, so one pass of 1 s is enough.
    ASSERT_TRUE(eventually([&] { return session->endpoint().display_rate.load() == 90; }));
    pass(*session, 1s);
    EXPECT_EQ(session->frame_rate(), 90u);
    // The maximum grows with the frame rate: 40000 × 90 / 60 = 60000.
    EXPECT_EQ(session->bitrate_kbps(), 60000u);
    EXPECT_EQ(session->endpoint().pacing_rate.load(), 600'000'000u);
    // The frame rate is fixed when an encoder is opened, so a second one is opened, and the first
    // is closed after it.
    EXPECT_EQ(encoder_log.events.back(), "close #1");
    EXPECT_EQ(encoder_log.events[1], "open #2 Av1 2560x1440 90 fps 60000 kbps");
    EXPECT_NE(log().find("stream 90 fps (headset display 90 Hz), bitrate 60000 kbps (max 60000)"), std::string::npos);
    EXPECT_EQ(session->endpoint().stream_info().frame_rate, 90u);
}

TEST_F(SessionTest, AHeadsetThatDrawsThePointerGetsItsPositionAndShape) {
    // A reference into the capture's log, so the change of x further down is what the session sees
    // on its next pass.
    PointerState& pointer = capture_log.pointer;
    pointer.visible = true;
    pointer.x = 100;
    pointer.y = 50;
    pointer.shape_serial = 5;
    pointer.shape_info = PointerShapeInfo{static_cast<std::uint32_t>(PointerShapeType::Color), 2, 2, 8, 1, 1};
    pointer.shape = Bytes{10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255};
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    HeadsetStateMessage state;
    // The 0 is the serial of the shape the headset holds: none yet, so the host has to send it.
    state.pointer = HeadsetStateMessage::Pointer{kHeadsetDrawsPointer, 0};
    headset->send_headset_state(state);
    ASSERT_TRUE(eventually([&] { return session->endpoint().headset_draws_pointer.load(); }));
    // The message alone changes nothing in the capture. The switch is made in run_pass(), so the
    // capture is touched by the session's thread and not by the receive thread.
    EXPECT_TRUE(session->capture().draw_pointer());

    pass(*session, 1ms);
    EXPECT_FALSE(session->capture().draw_pointer());  // the picture no longer carries it
    auto sent = headset->drain();
    auto positions = Headset::of_type(sent, kTypePointer);
    ASSERT_EQ(positions.size(), 1u);
    // The corner 100, 50 plus the hot spot 1, 1 gives 101, 51, scaled by 65535 over the last
    // column, 2559, and the last row, 1439.
    const PointerMessage expected{true, static_cast<std::uint16_t>(101 * 65535 / 2559),
                                  static_cast<std::uint16_t>(51 * 65535 / 1439), 5};
    EXPECT_EQ(parse_pointer(positions[0].plaintext), expected);
    auto shapes = Headset::of_type(sent, kTypePointerShape);
    ASSERT_EQ(shapes.size(), 1u);
    const auto piece = parse_pointer_shape(shapes[0].plaintext);
    ASSERT_TRUE(piece.has_value());
    EXPECT_EQ(piece->serial, 5u);
    EXPECT_EQ(piece->width, 2);
    EXPECT_EQ(piece->height, 2);
    EXPECT_EQ(piece->hot_x, 1);
    // 2 × 2 pixels of 4 bytes fit in a single piece, so the piece's own bytes are as many as the
    // total.
    EXPECT_EQ(piece->total_bytes, 16u);
    ASSERT_EQ(piece->bytes.size(), 16u);
    // The desktop's shape is in the order B G R A; the message carries R G B A, so 10, 20, 30
    // arrives as 30, 20, 10.
    EXPECT_EQ(Bytes(piece->bytes.begin(), piece->bytes.begin() + 4), (Bytes{30, 20, 10, 255}));  // R G B A

    pointer.x = 200;
    pass(*session, 4ms);    // moved, but less than 8 ms after the last message
    pass(*session, 4ms);    // now 8 ms
    pass(*session, 250ms);  // unchanged for exactly 250 ms: not yet repeated
    pass(*session, 1ms);    // repeated
    sent = headset->drain();
    positions = Headset::of_type(sent, kTypePointer);
    // Four passes give two messages: the move once 8 ms have gone by, and its repeat 251 ms after
    // that.
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(parse_pointer(positions[0].plaintext)->x, 201 * 65535 / 2559);
    EXPECT_EQ(parse_pointer(positions[1].plaintext), parse_pointer(positions[0].plaintext));
    EXPECT_TRUE(Headset::of_type(sent, kTypePointerShape).empty());  // within 300 ms of the last try

    pass(*session, 50ms);  // 309 ms since the shape: the headset still has not got it
    EXPECT_EQ(Headset::of_type(headset->drain(), kTypePointerShape).size(), 1u);

    // The serial goes back in the headset's own state message, and it is this report, not the
    // sending, that ends the repeats.
    state.pointer->shape_serial = 5;  // the headset reports that it has the shape now
    headset->send_headset_state(state);
    ASSERT_TRUE(eventually([&] { return session->endpoint().headset_pointer_serial.load() == 5; }));
    // 301 ms after the last try a repeat would be due, so its absence is the effect of the report.
    pass(*session, 301ms);
    EXPECT_TRUE(Headset::of_type(headset->drain(), kTypePointerShape).empty());
}

TEST_F(SessionTest, LatencyIsLoggedEveryTenSecondsFromTheFirstNewImage) {
    make_control(true);
    std::optional<Headset> headset;
    const Instant start = clock.at;  // the session's set-up reads this time
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    // From here on, composing moves the test's clock by 1 ms and encoding by 3 ms, which gives the
    // 4.0 ms of the expected line. It is set after the connection, so the set-up takes no time.
    encoder_log.clock = &clock;
    encoder_log.encode_time = 3ms;
    capture_log.clock = &clock;
    capture_log.compose_time = 1ms;
    // Sets the time from `start` instead of adding to it, because composing and encoding move the
    // clock as well and the steps would drift.
    const auto pass_at = [&](Duration at, bool changed) {
        capture_log.next_changes = changed;
        clock.at = start + at;
        const Status done = session->run_pass();
        ASSERT_TRUE(done.ok()) << done.error().message;
    };
    pass_at(1ms, false);   // the connection's key frame: no image waited for it
    pass_at(5ms, true);    // a new image, too soon after the last frame to encode
    pass_at(20ms, false);  // late: it is encoded now, 15 ms after it arrived
    ASSERT_EQ(encoder_log.frames.size(), 2u);
    EXPECT_EQ(log().find("latency PC"), std::string::npos);
    pass_at(10s + 100ms, true);  // encoded at once; the window is over
    ASSERT_EQ(encoder_log.frames.size(), 3u);
    // The waits are 0, 15 and 0 ms: an average of 5.0 and a maximum of 15.0. The key frame without
    // an image counts as a wait of 0.
    EXPECT_EQ(count_of(log(),
                       "latency PC (3 frames 2560x1440 @60): wait 5.0/15.0 ms, encode 4.0/4.0 ms, "
                       "send 0.0/0.0 ms (avg/max)"),
              1u)
        << log();
}

TEST_F(SessionTest, DesktopChangesWhileIdleDoNotCountAsTheFirstFramesWait) {
    make_control(true);
    auto session = open_session();
    ASSERT_TRUE(session);
    const Instant start = clock.at;
    encoder_log.clock = &clock;
    capture_log.clock = &clock;
    // This change is acquired with nobody connected, and its time must not be kept.
    capture_log.next_changes = true;
    clock.at = start + 1s;  // the desktop changes while no headset is there
    ASSERT_TRUE(session->run_pass().ok());
    std::optional<Headset> headset;
    headset.emplace(*session->endpoint().socket().local_address());
    ASSERT_TRUE(headset->connect(*pairing));
    ASSERT_TRUE(eventually([&] { return session->endpoint().connected(); }));
    capture_log.next_changes = false;
    // Measured from the change at 1 s, this frame would show a wait of 1000 ms; the expected line
    // demands 0.0.
    clock.at = start + 2s;  // the connection's key frame
    ASSERT_TRUE(session->run_pass().ok());
    clock.at = start + 11s;  // the window is over: the next frame logs the line
    capture_log.next_changes = true;
    ASSERT_TRUE(session->run_pass().ok());
    ASSERT_EQ(encoder_log.frames.size(), 2u);
    EXPECT_EQ(count_of(log(), "latency PC (2 frames 2560x1440 @60): wait 0.0/0.0 ms"), 1u) << log();
}

// ---- The service ---------------------------------------------------------------------------

TEST_F(SessionTest, APortInUseIsRetriedWithTheBackoffAndNoCaptureIsOpenedMeanwhile) {
    make_control(false);
    auto blocker = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(blocker.ok());
    config.port = blocker->local_address()->port;
    SliceClock time;
    time.on_slice = [&] {
        // The waits of 1 s and 2 s take 10 + 20 slices, so slice 35 lies in the third wait, and
        // three errors have been logged by then.
        if (time.slices == 35) control->quit = true;  // inside the third wait (4 s)
    };
    SessionBackends b = backends();
    b.clock = time.clock.function();
    b.sleep_slice = time.sleeper();
    // This form of run_service opens the network itself, so the retries are those of the port and
    // not of a session.
    run_service(config, control, b);
    EXPECT_EQ(time.slices, 35);
    EXPECT_TRUE(capture_log.opened_indices.empty());  // the port comes first
    EXPECT_EQ(count_of(log(), format("service error: UDP port {} unavailable (", config.port)), 3u) << log();
    const std::string status = control->status_text();
    // The bracket's content is the system's text, so the status is compared up to the bracket and
    // then searched for its ending.
    EXPECT_EQ(status.rfind(error_status_text(format("UDP port {} unavailable (", config.port), process_lang()), 0), 0u)
        << status;
    EXPECT_NE(status.find(") - is veilcast already running?"), std::string::npos) << status;
}

// Quick failures wait 1, 2, 4, 8 and then 15 s, on the service's own clock.
TEST_F(SessionTest, SessionsThatFailAtOnceAreRetriedAfterTheGrowingBackoff) {
    make_control(false);
    SliceClock time;
    std::vector<Instant> opened_at;
    SessionBackends b = backends();
    b.clock = time.clock.function();
    b.sleep_slice = time.sleeper();
    // Replaces the fixture's opener with one that fails at once and notes the service's time. The
    // sessions take no time on that clock, so all of them count as quick failures.
    b.open_capture = [&](std::size_t) -> Result<std::unique_ptr<DesktopCapture>> {
        opened_at.push_back(time.clock.at);
        // Quit is set during the seventh attempt; its error is still logged, but no wait follows.
        // Seven attempts therefore have six waits between them.
        if (opened_at.size() == 7) control->quit = true;
        return make_error("the GPU refuses duplication");
    };
    run_service(config, control, b);
    ASSERT_EQ(opened_at.size(), 7u);
    std::vector<long> waits;
    for (std::size_t i = 1; i < opened_at.size(); ++i) {
        waits.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(opened_at[i] - opened_at[i - 1]).count()));
    }
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 15, 15}));
    EXPECT_EQ(count_of(log(), "service error: the GPU refuses duplication"), 7u);
    EXPECT_EQ(control->status_text(), error_status_text("the GPU refuses duplication", process_lang()));
}

// Pairing needs a P-256 key agreement, which not every platform derives (Wine 8's CNG does not).
bool can_derive_ecdh_secret() {
    // Tries the whole way once, from two key pairs to the shared secret, and answers false if any
    // step fails, so that the caller can take another path.
    auto own = EcdhKeyPair::generate();
    auto peer = EcdhKeyPair::generate();
    if (!own || !peer) return false;
    const auto peer_public = export_public_key(*peer);
    return peer_public && ecdh_shared_secret(*own, *peer_public);
}

// A GPU that refuses duplication: the port is open all the same, a headset pairs and connects,
// its STATUS says why nothing streams, and the stream starts once the capture opens.
TEST_F(SessionTest, WhileTheCaptureFailsAHeadsetPairsAndLearnsWhyThenStreamsOnceItOpens) {
    auto store = load();
    ASSERT_TRUE(store.ok()) << store.error().message;
    // The prompt accepts on the spot, in place of the user who would answer the dialog.
    control = ControlState::create(std::move(*store), [](const std::string&, std::shared_ptr<PairingDecision> decision,
                                                         std::uint32_t) { decision->set(PairingAnswer::Accepted); });
    control->open_pairing(now());
    const std::string refusal = "DuplicateOutput: the GPU refuses duplication";
    // Both values are shared between the test and the service's thread, hence atomic.
    std::atomic<bool> capture_fails{true};
    std::atomic<int> captures_opened{0};
    SliceClock time;  // each backoff slice: 100 ms of the service's clock, 1 ms of real time
    time.on_slice = [] { std::this_thread::sleep_for(1ms); };
    // Once the capture opens, the session's loop would spin without a pause, as the fake capture
    // has nothing to wait for.
    capture_log.on_acquire = [] { std::this_thread::sleep_for(1ms); };
    capture_log.next_changes = true;
    SessionBackends b = backends();
    b.clock = time.clock.function();
    b.sleep_slice = time.sleeper();
    // Keeps the fixture's opener before it is replaced, so that the new one can pass on to it once
    // the refusal ends.
    const CaptureOpener open_capture = b.open_capture;
    b.open_capture = [&, open_capture](std::size_t index) -> Result<std::unique_ptr<DesktopCapture>> {
        if (capture_fails.load()) return make_error(refusal);
        ++captures_opened;
        return open_capture(index);
    };
    // Opened before the service starts, and handed to it, so that the address is known and the
    // headset can reach the port from the first moment.
    const std::shared_ptr<Endpoint> endpoint = service_endpoint();
    ASSERT_TRUE(endpoint);
    const SocketAddress host = *endpoint->socket().local_address();
    std::thread service([&] { run_service(config, control, *network, b); });
    // Ends the service on every way out of the test. An ASSERT returns early, and destroying a
    // thread that was not joined would end the whole program. What the service uses is declared
    // above it and so is still there during the join.
    struct Stop {
        std::shared_ptr<ControlState> control;
        std::thread& service;
        ~Stop() {
            control->quit = true;
            service.join();
        }
    } stop{control, service};

    auto socket = open_client_socket(host);
    ASSERT_TRUE(socket.ok()) << socket.error().message;
    std::string client_lines;
    const LinePrinter print = [&](std::string_view line) { client_lines += line; };
    std::optional<ClientPairing> paired;
    if (can_derive_ecdh_secret()) {
        auto made = pair_with_host(*socket, host, PairingLimits{5s, 5s, 5s}, print);
        ASSERT_TRUE(made.ok()) << made.error().message << "\n" << client_lines;
        paired = *made;
    } else {  // paired beforehand, as a pairing leaves the store; HELLO and STATUS still run
        PairingKey key{};
        key.fill(0x5A);
        // The store was moved into `control`, so the headset is added through it and the endpoint
        // finds the key when the HELLO arrives.
        auto id = control->with_store([&](HeadsetStore& headsets) { return add(headsets, "Desk headset", key); });
        ASSERT_TRUE(id.ok());
        paired = ClientPairing{control->with_store([](HeadsetStore& headsets) { return headsets.host_id; }), *id, key};
    }
    auto connection = connect_to_host(*socket, host, *paired, print, ConnectTries{20, 250ms});
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    // Pairing and connection went through without a capture ever having been opened.
    EXPECT_EQ(captures_opened.load(), 0);

    // Everything the host sends, opened, until `done` says so or two seconds pass.
    std::array<std::uint8_t, kDatagramBufferSize> datagram, plaintext;
    const auto receive_until = [&](const std::function<bool(std::uint8_t type, ByteView plaintext)>& done) {
        // Real time, because the service runs on a thread of its own here and is not moved by
        // passes.
        const Instant until = now() + 2s;
        while (now() < until) {
            const auto got = socket->receive(datagram);
            if (!got) continue;
            const auto opened =
                connection->ciphers.host_to_headset.open(ByteView(datagram.data(), got->length), plaintext);
            if (opened && done(opened->type, ByteView(plaintext.data(), opened->length))) return true;
        }
        return false;
    };
    std::optional<std::string> told;
    EXPECT_TRUE(receive_until([&](std::uint8_t type, ByteView p) {
        if (type == kTypeVideo) ADD_FAILURE() << "video while the capture fails";
        // A STATUS without an error leaves `told` empty, and the wait goes on until one brings the
        // reason.
        if (type == kTypeStatus) told = parse_status_error(p);
        return told.has_value();
    }));
    EXPECT_EQ(told, refusal);

    capture_fails = false;
    bool video = false;
    std::optional<std::string> error_after_video;
    EXPECT_TRUE(receive_until([&](std::uint8_t type, ByteView p) {
        if (type == kTypeVideo) video = true;
        // Only a STATUS after the first video counts, since one sent just before may still carry
        // the old error.
        if (type == kTypeStatus && video) {
            error_after_video = parse_status_error(p).value_or("");
            return true;
        }
        return false;
    })) << "no video and STATUS once the capture opened";
    EXPECT_TRUE(video);
    EXPECT_EQ(error_after_video, "");  // the session's stream info replaced the error
    // The attempts that failed did not count, and the one that opened was kept for the stream.
    EXPECT_EQ(captures_opened.load(), 1);
    const std::string host_log = log();
    const auto listening = host_log.find("listening on UDP");
    const auto first_error = host_log.find("service error: " + refusal);
    EXPECT_NE(listening, std::string::npos) << host_log;
    // The port was open before the first attempt at a capture failed; the other order would mean
    // that a failing GPU could keep headsets out.
    EXPECT_LT(listening, first_error) << host_log;
}

TEST_F(SessionTest, ASessionThatEndsNormallyIsFollowedAtOnce) {
    make_control(false);
    // Runs inside the session's own acquire. The first two captures ask for a restart and the
    // third for the end, so the service goes through exactly three sessions.
    capture_log.on_acquire = [this] {
        if (capture_log.opened < 3)
            control->restart = true;  // as the tray does after a change
        else
            control->quit = true;
    };
    SliceClock time;
    SessionBackends b = backends();
    b.clock = time.clock.function();
    b.sleep_slice = time.sleeper();
    run_service(config, control, b);
    EXPECT_EQ(time.slices, 0);  // no backoff between the sessions
    EXPECT_EQ(capture_log.opened, 3);
    // Three releases for three openings: each session gives its capture back, the last one
    // included.
    EXPECT_EQ(capture_log.released, 3);
    EXPECT_EQ(log().find("service error"), std::string::npos);
}

// The session builds the receive loop's sinks from its backends: input reaches the injector,
// gamepad states the gamepads, and their rumble goes back to the headset.
TEST_F(SessionTest, TheReceiveLoopFeedsTheSessionsInjectorAndGamepads) {
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    (void)headset->drain();

    InputMessage input;
    input.flags = kInputPositionValid;
    input.x = 100;
    input.y = 200;
    std::array<std::uint8_t, 64> plaintext;
    // Sealed and sent before the buffer is filled again for the gamepad message below, so one
    // buffer serves both.
    headset->send(kTypeInput, ByteView(plaintext.data(), write_input(input, {}, plaintext)));
    GamepadMessage pad;
    pad.flags = kGamepadConnected;
    headset->send(kTypeGamepad, ByteView(plaintext.data(), write_gamepad(pad, plaintext)));
    // Both messages are handled on the receive thread. The injector counts records and not
    // messages, so any number above 0 will do for it.
    ASSERT_TRUE(eventually([&] { return injected.load() > 0 && gamepad_states.load() == 1; }));

    const auto rumbles = Headset::of_type(headset->drain(), kTypeRumble);
    ASSERT_FALSE(rumbles.empty());
    // The index 0 is the one the gamepad message carried, which shows that the answer belongs to
    // that gamepad.
    EXPECT_EQ(parse_rumble(rumbles.front().plaintext), (RumbleMessage{0, 0x40, 0x20}));
}

// The injector comes from the session's own capture (its desktop decides how input reaches it),
// once per session, and the log names it once.
TEST_F(SessionTest, TheInjectorIsTheCapturesAndTheLogNamesItOnce) {
    make_control(true);
    std::optional<Headset> headset;
    auto session = open_connected(headset);
    ASSERT_TRUE(session);
    InputMessage input;
    input.flags = kInputPositionValid;
    std::array<std::uint8_t, 64> plaintext;
    // Three different positions, so that each message moves the pointer and gives at least one
    // record.
    for (std::uint16_t x = 1; x <= 3; ++x) {
        input.x = x;
        headset->send(kTypeInput, ByteView(plaintext.data(), write_input(input, {}, plaintext)));
    }
    ASSERT_TRUE(eventually([&] { return injected.load() >= 3; }));
    // A list of exactly one name: the three messages shared one injector, and it was made from the
    // monitor that the session opened.
    EXPECT_EQ(injector_captures, std::vector<std::string>{monitors.at(capture_log.opened_indices.back()).name});
    EXPECT_EQ(count_of(log(), "input: counter"), 1u);
}

TEST_F(SessionTest, AnInjectorThatCannotBeMadeIsLoggedOnceAndTheSessionRuns) {
    make_control(false);
    // Set before the session opens, because the injector is made during the set-up. The line is in
    // the log before any input has arrived.
    injector_error = "cannot open the X display: DISPLAY is not set";
    auto session = open_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(count_of(log(), "input: cannot open the X display: DISPLAY is not set"), 1u);
}

TEST_F(SessionTest, ACaptureErrorEndsTheSessionWithIt) {
    make_control(false);
    capture_log.acquire_error = "the X connection was lost";
    // run_session() returns the error to its caller; waiting and trying again belong to
    // run_service().
    const Status outcome = run_session(config, control, service_endpoint(), backends());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "the X connection was lost");
    EXPECT_EQ(capture_log.released, 1);
    // Closed by the error's own way out, just as the capture was released: nothing is left over
    // for the next session.
    EXPECT_EQ(encoder_log.events.back(), "close #1");
}

// A mode change comes back from the capture as its own outcome; the session ends with the text
// that the service logs and shows.
TEST_F(SessionTest, AModeChangeEndsTheSessionAsARestart) {
    make_control(false);
    // No error text is set in the capture here, so the message below comes from the session's
    // handling of that outcome.
    capture_log.restart_required = true;
    const Status outcome = run_session(config, control, service_endpoint(), backends());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "desktop resolution changed, restart required");
    EXPECT_EQ(capture_log.released, 1);
}

}  // namespace
}  // namespace veilcast
