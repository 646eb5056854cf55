// The Linux single instance: a write lock on "veilcast.lock" in the data directory, held by the
// running instance for its whole life. The lock itself names its holder, so --quit never signals
// a process that merely reused the number of one that ended.
#pragma once

#include <sys/types.h>

#include <optional>

namespace veilcast {

inline constexpr const char* kInstanceLockFileName = "veilcast.lock";

// The process holding the lock, if another one does.
std::optional<pid_t> running_instance_pid();

}  // namespace veilcast
