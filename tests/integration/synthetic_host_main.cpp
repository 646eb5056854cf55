// veilcast_synthetic_host: the receive loop and a synthetic frame source on a UDP port, with
// pairing open and accepted at once, for cross-build checks (a Windows test client under Wine
// against this Linux host, or clients of both builds against the Windows build of it). Prints
// "port N" once listening; stops on SIGTERM, SIGINT or after --seconds. --keep-pairing-open
// opens pairing again whenever it closed, so several clients pair one after another.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/console.hpp"
#include "integration/synthetic_host.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
    using namespace veilcast;
    std::uint16_t port = 0;
    int seconds = 60;
    bool keep_pairing_open = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep-pairing-open") == 0) keep_pairing_open = true;
        if (i + 1 >= argc) break;
        if (std::strcmp(argv[i], "--port") == 0)
            port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[++i]);
    }
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    test::SyntheticHost::Options options;
    options.bind.port = port;
    options.open_pairing = true;
    auto host = test::SyntheticHost::start(options);
    if (!host) {
        write_stderr("synthetic host: " + host.error().message + "\n");
        return 1;
    }
    write_stdout("port " + std::to_string((*host)->port()) + "\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop_requested && std::chrono::steady_clock::now() < end) {
        if (keep_pairing_open && !(*host)->control().pairing_open(Clock::now()))
            (*host)->control().open_pairing(Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (*host)->stop();
    return 0;
}
