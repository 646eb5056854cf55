// Linux has no priority class, no system timer resolution to raise (timers are high-resolution
// already) and no GPU scheduling call: only the calling thread's nice value is raised, which
// needs CAP_SYS_NICE or a matching RLIMIT_NICE. Without either it is reported as failed.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "video/priority.hpp"

namespace veilcast {

namespace {

// About as far above normal as the highest thread priority of a normal-class process.
constexpr int kStreamingNice = -10;

}  // namespace

std::vector<std::string> raise_priorities(ID3D11Device* /*d3d11_device*/) {
    std::vector<std::string> failed;
    // With PRIO_PROCESS and a thread id, setpriority acts on that one thread.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    const bool known = !(current == -1 && errno != 0);
    if (!known || (current > kStreamingNice && ::setpriority(PRIO_PROCESS, thread, kStreamingNice) != 0)) {
        failed.emplace_back("thread priority");
    }
    return failed;
}

}  // namespace veilcast
