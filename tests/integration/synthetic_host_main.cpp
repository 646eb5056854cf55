// veilcast_synthetic_host: the receive loop and a synthetic frame source on a UDP port, with
// pairing open and accepted at once, for cross-build checks (a Windows test client under Wine
// against this Linux host). Prints "port N" once listening; stops on SIGTERM, SIGINT or after
// --seconds.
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
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (*host)->stop();
    return 0;
}
