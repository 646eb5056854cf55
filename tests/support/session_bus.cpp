/*
 * Runs a dbus-daemon as a child process and reports it ready once its socket takes a connection.
 * The constructor forks, then alternates between trying the socket and checking whether the child
 * has ended. Success sets the address and failure sets a message, so ok() can go by the address
 * alone.
 */
#include "support/session_bus.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace veilcast::test {

namespace {

bool accepts(const std::string& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and its last byte is left alone, so the path stays terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

SessionBus::SessionBus() {
    const std::string socket_path = dir_.file("bus");
    const std::string listen = "--address=unix:path=" + socket_path;
    // The death signal set in the child is tied to the thread that forks, so that thread has to
    // live as long as the bus is needed.
    pid_ = ::fork();
    if (pid_ == 0) {
        // The bus ends with the test's process even when that dies without its destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        failure_ = "fork failed";
        return;
    }
    for (int i = 0; i < 500; ++i) {
        // A connection is tried because the socket's file can exist before the daemon listens on
        // it.
        if (accepts(socket_path)) {
            address_ = "unix:path=" + socket_path;
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its id may be reused, so stop() must not signal it.
            pid_ = -1;
            failure_ = "dbus-daemon ended at start (is the dbus package installed?)";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ stays set here, so the destructor still ends the daemon.
    failure_ = "dbus-daemon did not listen within 5 s";
}

// Runs before the members are destroyed, so the daemon is gone before its socket's directory is
// removed.
SessionBus::~SessionBus() { stop(); }

void SessionBus::stop() {
    // Makes a second call harmless and keeps -1 away from kill, which would signal every process
    // it may.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace veilcast::test
