// The Linux single instance: a write lock on "veilcast.lock" in the data directory, held by the
// running instance for its whole life. The lock itself names its holder, so --quit never signals
// a process that merely reused the number of one that ended, and the holder must be this
// program, so a lock taken by another one on a planted file is never answered with a signal.
#pragma once

#include <sys/types.h>

#include <optional>

namespace veilcast {

inline constexpr const char* kInstanceLockFileName = "veilcast.lock";

// The process holding the lock, if another one does. Only a regular file of this user, reached
// without a link, is asked; anything else names no instance.
std::optional<pid_t> running_instance_pid();

// Whether `pid` is a process of this user running this program's executable (/proc/PID/exe is
// the file of /proc/self/exe, or its path when the file was replaced since that process began).
bool is_this_program(pid_t pid);

// SIGTERM to `pid` when it is this program (is_this_program), held through a process
// descriptor so that a number reused meanwhile gets nothing; whether the signal went.
bool request_instance_quit(pid_t pid);

}  // namespace veilcast
