// A headset session with gamepad states, end to end on loopback: the real receive loop on its
// own thread feeds the production virtual-controller manager over the fake bus; the game's
// rumble returns to the headset as RUMBLE datagrams, and the end of the session unplugs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fakes/fake_gamepad_bus.hpp"
#include "net/devices.hpp"
#include "net/send_path.hpp"
#include "net/server.hpp"
#include "peripherals/gamepad_manager.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {
namespace {

using namespace std::chrono_literals;

// Plays one headset session against the production receive loop, with real loopback UDP in between
// and only the controller bus faked. The test thread is the headset: it exchanges HELLO and
// WELCOME, derives the ciphers, then seals gamepad states and opens what comes back. The loop runs
// on a second thread, so effects on the bus are polled before they are checked. The steps build on
// each other: request counts add up, and datagrams left unread would be taken for later ones.
template <class F>
bool eventually(F&& condition) {
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    // Evaluates the condition once more after the loop, so a condition must stay true once it
    // holds and have no side effects.
    return condition();
}

struct Opened {
    std::uint8_t type = 0;
    Bytes plaintext;
};

TEST(GamepadSession, StatesPlugAndReportRumbleReturnsAndTheEndUnplugs) {
    test::TempDir dir;
    test::ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    auto store = load();
    ASSERT_TRUE(store.ok()) << store.error().message;
    PairingKey key{};
    key.fill(0x5A);
    const auto id = add(*store, "Quest 3", key);
    ASSERT_TRUE(id.ok());
    auto control = ControlState::create(std::move(*store), PairingPrompt{});

    auto host_socket = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(host_socket.ok()) << host_socket.error().message;
    // Shared because the rumble callback keeps its own reference, so the endpoint lives as long as
    // the manager can call it.
    auto endpoint = std::make_shared<Endpoint>(std::move(*host_socket));
    const SocketAddress host = *endpoint->socket().local_address();

    auto bus = test::FakeGamepadBus::create();
    auto gamepads =
        std::make_unique<GamepadManager>(bus->driver(), control->driver_missing,
                                         [endpoint](const RumbleMessage& rumble) { send_rumble(*endpoint, rumble); });
    // The loop gets only a raw pointer to the manager, so its thread must be joined before the
    // manager is reset.
    ReceiveLoop loop(*endpoint, *control, false, nullptr, gamepads.get());
    std::thread rx([&] { loop.run(); });

    // The headset: HELLO, WELCOME, then sealed messages.
    auto socket = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(socket.ok());
    ASSERT_TRUE(socket->set_receive_timeout_ms(200).ok());
    Nonce nc{};
    nc.fill(0x21);
    ASSERT_TRUE(socket->send_to(build_hello(HelloMessage{*id, nc, *hello_mac(key, *id, nc)}), host));
    std::array<std::uint8_t, kDatagramBufferSize> buffer;
    const auto welcome_datagram = socket->receive(buffer);
    ASSERT_TRUE(welcome_datagram.has_value());
    const auto welcome = parse_welcome(ByteView(buffer.data(), welcome_datagram->length));
    ASSERT_TRUE(welcome.has_value());
    // Both nonces and the pairing key go in, so the headset arrives at the host's ciphers without
    // a key ever being sent.
    auto setup = derive_session(key, nc, welcome->nh);
    ASSERT_TRUE(setup.ok());
    SessionCiphers ciphers = std::move(setup->ciphers);

    const auto send = [&](std::uint8_t type, ByteView plaintext) {
        std::array<std::uint8_t, kDatagramBufferSize> sealed;
        const auto size = ciphers.headset_to_host.seal(type, plaintext, sealed);
        ASSERT_TRUE(size.ok());
        ASSERT_TRUE(socket->send_to(ByteView(sealed.data(), *size), host));
    };
    // The next datagram of `type` (others, like STATUS, are skipped).
    const auto next_of = [&](std::uint8_t type) -> std::optional<Bytes> {
        // A timeout, a datagram that does not open and one of another type each use up a try. With
        // the 200 ms timeout, a silent host ends the wait after about 10 s. Skipped datagrams are
        // gone for later calls.
        for (int i = 0; i < 50; ++i) {
            const auto got = socket->receive(buffer);
            if (!got) continue;
            std::array<std::uint8_t, kDatagramBufferSize> plain;
            const auto opened = ciphers.host_to_headset.open(ByteView(buffer.data(), got->length), plain);
            if (opened && opened->type == type) return Bytes(plain.begin(), plain.begin() + opened->length);
        }
        return std::nullopt;
    };
    const auto state = [&](std::uint16_t buttons) {
        GamepadMessage message;
        message.flags = kGamepadConnected;
        XusbReport report;
        report.buttons = buttons;
        // The stick value is fixed, so two states with the same buttons give identical reports.
        report.thumb_lx = -1234;
        message.report = xusb_report_bytes(report);
        std::array<std::uint8_t, 32> plaintext;
        const std::size_t size = write_gamepad(message, plaintext);
        send(kTypeGamepad, ByteView(plaintext.data(), size));
        return report;
    };

    const XusbReport first = state(kXusbA);
    ASSERT_TRUE(eventually([&] { return bus->request_codes().size() == 4; }));
    EXPECT_EQ(bus->plugged_serials(), (std::set<std::uint32_t>{1}));
    const auto submitted = submit_report_request(1, first);
    // The submit must be the last of the four requests that the first state causes.
    EXPECT_EQ(bus->requests().back().input, Bytes(submitted.begin(), submitted.end()));
    state(kXusbA);  // the same: not submitted
    state(kXusbA | kXusbX);
    // Two more states raise the count only from 4 to 5, as the repeated one adds no request.
    ASSERT_TRUE(eventually([&] { return bus->request_codes().size() == 5; }));

    // The game vibrates: three RUMBLE datagrams carry (pad 0, 180, 90).
    ASSERT_TRUE(eventually([&] { return bus->notifications_pending() == 1; }));
    bus->complete_rumble(180, 90);
    // Reading all three copies also empties them from the socket; otherwise the check after BYE
    // would meet a leftover 180, 90 in place of the stop.
    for (int copy = 0; copy < 3; ++copy) {
        const auto rumble = next_of(kTypeRumble);
        ASSERT_TRUE(rumble.has_value()) << copy;
        EXPECT_EQ(*rumble, (Bytes{0, 180, 90}));
    }

    // BYE ends the session: the controller is unplugged and the motors stopped first.
    send(kTypeBye, ByteView());
    ASSERT_TRUE(eventually([&] { return bus->plugged_serials().empty(); }));
    EXPECT_EQ(bus->request_codes().back(), kIoctlUnplugTarget);
    const auto stop = next_of(kTypeRumble);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(*stop, (Bytes{0, 0, 0}));

    endpoint->stop.store(true);
    rx.join();
    EXPECT_FALSE(control->driver_missing->load());
    EXPECT_EQ(bus->faults(), std::vector<std::string>{});
    // Destroys the manager first, so that the count below shows whether it let go of its devices.
    // The test's own handle keeps the bus available for the question.
    gamepads.reset();
    EXPECT_EQ(bus->devices_alive(), 0);
}

}  // namespace
}  // namespace veilcast
