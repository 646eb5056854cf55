/*
 * Blocks the calling thread for at least kBackoffSlice per call.
 */
#include <thread>

#include "video/service.hpp"

namespace veilcast {

void sleep_backoff_slice() { std::this_thread::sleep_for(kBackoffSlice); }

}  // namespace veilcast
