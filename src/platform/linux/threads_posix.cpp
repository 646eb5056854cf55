#include <pthread.h>

#include <cstring>

#include "core/threads.hpp"

namespace veilcast {

void set_current_thread_name(const char* name) {
    // Linux limits thread names to 15 bytes plus the terminator.
    char truncated[16] = {};
    std::strncpy(truncated, name, sizeof truncated - 1);
    pthread_setname_np(pthread_self(), truncated);
}

// No COM here: nothing to join or leave.
struct ThreadApartment::Owner {};

ThreadApartment::ThreadApartment(ApartmentKind) {}

ThreadApartment::~ThreadApartment() = default;

}  // namespace veilcast
