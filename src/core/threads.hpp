// What a thread sets first in its body: its name for debuggers and profilers ("service", "rx",
// "audio", "rumble"), and on Windows the COM apartment its work needs.
#pragma once

#include <memory>

#include "core/error.hpp"

namespace veilcast {

void set_current_thread_name(const char* name);

// The two COM apartments: single-threaded for the shell's calls and the firewall policy,
// multithreaded for Media Foundation and Core Audio.
enum class ApartmentKind { SingleThreaded, MultiThreaded };

// The calling thread in the apartment asked for, for the life of the object: the first thing in
// a portable thread body whose work may reach COM on Windows (the audio capture, the encoders).
// Nothing to join elsewhere. A thread already in the other kind keeps it; status() says so.
class ThreadApartment {
public:
    explicit ThreadApartment(ApartmentKind kind);
    ~ThreadApartment();
    ThreadApartment(const ThreadApartment&) = delete;
    ThreadApartment& operator=(const ThreadApartment&) = delete;

    // Empty when the thread is in the apartment asked for; why not otherwise.
    const Status& status() const { return status_; }

private:
    struct Owner;  // the platform's own: on Windows the COM apartment's owner
    std::unique_ptr<Owner> owner_;
    Status status_;
};

}  // namespace veilcast
