// The Windows session end to end in-process: the real DXGI capture over the test duplication
// (Wine cannot duplicate an output), the real encoder choice (Wine's adapter reports NVIDIA) with
// the fake NVENC through verified loading, and a paired headset receiving the pictures.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/devices.hpp"
#include "net/protocol.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"
#include "platform/windows/capture/capture_dxgi.hpp"
#include "support/temp_dir.hpp"
#include "video/service.hpp"
#include "windows/fake_nvenc_fixture.hpp"
#include "windows/test_duplication.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using WindowsSession = test::FakeNvencTest;

TEST_F(WindowsSession, StreamsTheDuplicatedDesktopThroughNvencToAPairedHeadset) {
    test::TempDir dir;
    test::ScopedEnv data_dir("VEILCAST_DATA_DIR", dir.path());
    auto store = load();
    ASSERT_TRUE(store) << store.error().message;
    PairingKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(5 * i + 2);
    auto id = add(*store, "Desk headset", key);
    ASSERT_TRUE(id);
    // Built before the store is moved into ControlState on the next line, since it needs the
    // store's host_id.
    const ClientPairing pairing{store->host_id, *id, key};
    auto control = ControlState::create(std::move(*store), PairingPrompt{});

    auto monitors = list_monitors();
    ASSERT_TRUE(monitors && !monitors->empty());
    const DesktopRect rect = (*monitors)[0].rect;
    auto desktop = std::make_shared<test::TestDesktop>();
    // The test desktop takes the size of the first real monitor.
    desktop->reset(static_cast<UINT>(rect.right - rect.left), static_cast<UINT>(rect.bottom - rect.top),
                   DXGI_MODE_ROTATION_IDENTITY, 0x203040);

    ServiceConfig config;
    // Port 0 lets the system pick a free one, so the test cannot clash with a running host. The
    // real port is read from the socket's local address further down.
    config.port = 0;
    config.bind_addr = IpAddress::v4(127, 0, 0, 1);
    config.raise_priority = false;
    SessionBackends backends;
    // Both lambdas hold the desktop by shared pointer: the capture reads the same object the test
    // paints on, and it lives as long as either needs it.
    backends.open_capture = [desktop](std::size_t index) {
        return open_dxgi_capture(index, [desktop](Microsoft::WRL::ComPtr<IDXGIOutput1>) {
            return std::make_unique<test::TestDuplicationSource>(desktop);
        });
    };
    backends.raise_priorities = [](const DesktopCapture&) { return std::vector<std::string>{}; };
    backends.start_audio = nullptr;
    backends.create_injector = nullptr;
    backends.create_gamepads = nullptr;

    // The endpoint is opened first, because the session is opened on it.
    auto network = ServiceEndpoint::open(config, control, backends);
    ASSERT_TRUE(network) << network.error().message;
    auto session = StreamSession::open(config, control, (*network)->endpoint(), backends);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ((*session)->encoder().name(), "NVENC");
    EXPECT_EQ((*session)->encoder().codec(), Codec::Av1);  // the automatic order's first
    EXPECT_EQ(fake->pictures, 1);                          // the probe

    const SocketAddress host = *(*session)->endpoint().socket().local_address();
    auto socket = open_client_socket(host);
    ASSERT_TRUE(socket) << socket.error().message;
    // The session's passes run beside the headset's connection, as the service thread would.
    std::atomic<bool> stop{false};
    std::string failure;
    // A failed pass ends the thread and leaves its message in failure, which the test reads only
    // after the join.
    std::thread service([&] {
        while (!stop) {
            const Status pass = (*session)->run_pass();
            if (!pass) {
                failure = pass.error().message;
                return;
            }
        }
    });
    auto connection = connect_to_host(
        *socket, host, pairing, [](std::string_view) {}, ConnectTries{20, 250ms});
    ASSERT_TRUE(connection) << connection.error().message;

    // Collect the host's VIDEO datagrams while the desktop changes.
    int video = 0;
    bool idr_seen = false, p_seen = false;
    std::array<std::uint8_t, kDatagramBufferSize> datagram, plaintext;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Runs until both kinds of picture were seen or 5 seconds have passed. Turns without a
    // datagram count in painted too, so the desktop keeps changing while nothing arrives.
    for (int painted = 0; std::chrono::steady_clock::now() < until && !(idr_seen && p_seen);) {
        // Paints on every fourth turn. painted is already raised when the colour is made, so the
        // first is 0x102030 times 1 and the next times 5, 0x50A0F0: a new colour makes a real
        // change.
        if (painted++ % 4 == 0) desktop->paint(0, 0, 64, 64, 0x102030u * static_cast<std::uint32_t>(painted));
        const auto got = socket->receive(datagram);
        if (!got) continue;
        const auto opened = connection->ciphers.host_to_headset.open(ByteView(datagram.data(), got->length), plaintext);
        // Datagrams that do not open under the host's cipher, or carry another type, are passed
        // over and not counted as failures.
        if (!opened || opened->type != kTypeVideo) continue;
        ++video;
        // The fake's picture: an Annex-B start code, then 0x65 for an IDR or 0x41 for a P picture.
        const std::uint8_t* begin = plaintext.data();
        const std::uint8_t* end = begin + opened->length;
        const std::uint8_t idr[] = {0, 0, 0, 1, 0x65}, p[] = {0, 0, 0, 1, 0x41};
        // Searches the whole payload, so the picture need not start at its first byte. The flag
        // stays set once a datagram has matched.
        idr_seen = idr_seen || std::search(begin, end, std::begin(idr), std::end(idr)) != end;
        p_seen = p_seen || std::search(begin, end, std::begin(p), std::end(p)) != end;
    }
    // The thread must be joined before failure is read and before the session it uses is destroyed
    // below.
    stop = true;
    service.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(video, 0);
    EXPECT_TRUE(idr_seen) << "the session's first picture is a key frame";
    EXPECT_TRUE(p_seen) << "later pictures are P pictures";
    // The probe, the key frame and one P picture already make 3.
    EXPECT_GT(fake->pictures, 2);
    // Destroys the session here, while the fake's call log can still be read, to show that the
    // encoder is released with it.
    session->reset();
    EXPECT_NE(std::string(fake->calls).find("nvEncDestroyEncoder;"), std::string::npos);
}

}  // namespace
}  // namespace veilcast
