// A private session bus for desktop tests: dbus-daemon --session listening on a socket in a
// directory of the test's own, stopped by its process id.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.hpp"

namespace veilcast::test {

class SessionBus {
public:
    // Starts the daemon and waits until it accepts connections; check ok().
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& failure() const { return failure_; }
    // Ends the daemon now (as a desktop session's end does).
    void stop();
    // The address for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    std::string failure_;
};

}  // namespace veilcast::test
