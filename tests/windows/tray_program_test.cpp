// The program in its normal mode, as a user starts it: the tray runs, logs that it listens, a
// second copy says that one runs and leaves it alone, --quit ends it with exit code 0; while
// the capture fails (Wine refuses desktop duplication), a paired headset connects all the same
// and learns why nothing streams; a second copy in console mode ends at once at the port.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include "net/devices.hpp"
#include "net/protocol.hpp"
#include "net/testclient.hpp"
#include "net/udp.hpp"
#include "support/child_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "windows/message_boxes.hpp"

namespace veilcast {

using namespace std::chrono_literals;

TEST(TrayProgram, RunsAloneAndQuitEndsIt) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    // A free port: the service binds it at start and the line names it.
    test::ChildProcess first(VEILCAST_EXE, {"--lang", "en", "--port", "0"});
    ASSERT_TRUE(test::wait_for_text(dir.file("veilcast.log"), " (0 paired headset(s))", 60s)) << first.out();
    // A top-level window (so that broadcasts reach it) that is never shown.
    HWND window = FindWindowExW(nullptr, nullptr, L"veilcast-tray", nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);

    test::ChildProcess second(VEILCAST_EXE, {"--lang", "en"});
    HWND box = test::find_message_box(static_cast<DWORD>(second.id()), 60s);
    ASSERT_NE(box, nullptr) << "no already-running box";
    EXPECT_NE(test::message_box_text(box).find("veilcast is already running: its icon is near the clock."),
              std::string::npos)
        << test::message_box_text(box);
    test::press_button(box, IDOK);
    EXPECT_EQ(second.wait(30s), std::optional<int>(0));
    EXPECT_TRUE(first.running());

    const auto quit = test::run_process(VEILCAST_EXE, {"--quit"});
    EXPECT_EQ(quit.exit_code, 0);
    EXPECT_NE(quit.out.find("veilcast: close requested\n"), std::string::npos) << quit.out;
    EXPECT_EQ(first.wait(30s), std::optional<int>(0)) << first.out();
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, L"veilcast-tray", nullptr), nullptr);
    // No fatal line ("YYYY-MM-DD HH:MM:SS error: ..."): the service's own retries may be logged.
    const std::string log = test::read_text(dir.file("veilcast.log"));
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        EXPECT_NE(log.compare(start + 20, 7, "error: "), 0) << log;
        start = end == std::string::npos ? log.size() : end + 1;
    }
}

TEST(TrayProgram, ThePortIsOpenWhileTheCaptureFailsAndAHeadsetLearnsWhy) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    auto store = load();  // the headset paired beforehand: Wine 8 cannot run a key agreement
    ASSERT_TRUE(store) << store.error().message;
    PairingKey key{};
    key.fill(0x3C);
    auto id = add(*store, "Desk headset", key);
    ASSERT_TRUE(id) << id.error().message;
    const ClientPairing pairing{store->host_id, *id, key};

    test::ChildProcess host(VEILCAST_EXE, {"--lang", "en", "--port", "0", "--bind", "127.0.0.1"});
    const std::string log_path = dir.file("veilcast.log");
    ASSERT_TRUE(test::wait_for_text(log_path, " (1 paired headset(s))", 60s)) << host.out();
    const std::string listening = "listening on UDP ";
    std::string log = test::read_text(log_path);
    const std::size_t at = log.find(listening);
    ASSERT_NE(at, std::string::npos) << log;
    const SocketAddress address{IpAddress::v4(127, 0, 0, 1),
                                static_cast<std::uint16_t>(std::stoul(log.substr(at + listening.size())))};
    if (!test::running_under_wine()) GTEST_SKIP() << "needs a desktop that refuses duplication";

    auto socket = open_client_socket(address);
    ASSERT_TRUE(socket) << socket.error().message;
    auto connection = connect_to_host(
        *socket, address, pairing, [](std::string_view) {}, ConnectTries{40, 250ms});
    ASSERT_TRUE(connection) << connection.error().message << "\n" << test::read_text(log_path);
    std::optional<std::string> told;
    std::array<std::uint8_t, kDatagramBufferSize> datagram, plaintext;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !told && std::chrono::steady_clock::now() < until;) {
        const auto got = socket->receive(datagram);
        if (!got) continue;
        const auto opened = connection->ciphers.host_to_headset.open(ByteView(datagram.data(), got->length), plaintext);
        if (opened && opened->type == kTypeStatus)
            told = parse_status_error(ByteView(plaintext.data(), opened->length));
    }
    ASSERT_TRUE(told) << test::read_text(log_path);
    log = test::read_text(log_path);
    EXPECT_NE(log.find("service error: " + *told), std::string::npos) << *told << "\n" << log;
    EXPECT_LT(log.find(listening), log.find("service error: ")) << log;
    std::printf("the headset's STATUS under Wine: %s\n", told->c_str());

    EXPECT_EQ(test::run_process(VEILCAST_EXE, {"--quit"}).exit_code, 0);
    EXPECT_EQ(host.wait(30s), std::optional<int>(0)) << host.out();
}

// A second copy in console mode finds the port taken: it ends at once with that error and exit
// code 1, before it opens any capture (no session is tried).
TEST(WindowsConsole, ASecondCopyEndsAtOnceWithThePortsError) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    auto blocker = UdpSocket::bind(SocketAddress{IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(blocker) << blocker.error().message;
    const std::uint16_t port = blocker->local_address()->port;
    const auto second =
        test::run_process(VEILCAST_EXE, {"--console", "--port", std::to_string(port), "--bind", "127.0.0.1"});
    EXPECT_EQ(second.exit_code, 1) << second.out;
    EXPECT_NE(second.out.find("error: UDP port " + std::to_string(port) + " unavailable ("), std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find(") - is veilcast already running?"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("service error"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("listening on UDP"), std::string::npos) << second.out;
}

TEST(FirewallModes, EndWithTheFirewallObjectsErrorUnderWine) {
    test::TempDir dir;
    test::ScopedEnv data("VEILCAST_DATA_DIR", dir.path());
    const auto add = test::run_process(VEILCAST_EXE, {"--firewall-add", "--port", "47800"});
    const auto remove = test::run_process(VEILCAST_EXE, {"--firewall-remove"});
    if (!test::running_under_wine()) GTEST_SKIP() << "needs an unelevated Windows to check the refusal";
    // Wine's policy object exists but cannot add rules: the mode ends with the COM error.
    EXPECT_EQ(add.exit_code, 1) << add.out;
    EXPECT_NE(add.out.find(" error: firewall"), std::string::npos) << add.out;
    EXPECT_EQ(add.out.find("not built"), std::string::npos) << add.out;
    // Its Item fails with E_NOTIMPL, which the removal takes for "no rule left".
    EXPECT_EQ(remove.exit_code, 0) << remove.out;
    std::printf("firewall-add under Wine: %s", add.out.c_str());
    std::printf("firewall-remove under Wine (exit %d): %s\n", remove.exit_code, remove.out.c_str());
}

}  // namespace veilcast
