// A mutex the compiler checks. Built with clang and -Wthread-safety (the linux-tsa preset), the
// analysis proves that every field marked VEILCAST_GUARDED_BY(m) is read and written with m
// held, that a function marked VEILCAST_REQUIRES(m) is only called with m held, and that every
// MutexLock lets go of what it took. Other compilers see a plain std::mutex and no attributes:
// the macros below are the only compiler-dependent lines, and they change no code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VEILCAST_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VEILCAST_THREAD_ATTRIBUTE(x)
#endif

#define VEILCAST_CAPABILITY(name) VEILCAST_THREAD_ATTRIBUTE(capability(name))
#define VEILCAST_SCOPED_CAPABILITY VEILCAST_THREAD_ATTRIBUTE(scoped_lockable)
#define VEILCAST_GUARDED_BY(m) VEILCAST_THREAD_ATTRIBUTE(guarded_by(m))
#define VEILCAST_REQUIRES(...) VEILCAST_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VEILCAST_ACQUIRE(...) VEILCAST_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VEILCAST_RELEASE(...) VEILCAST_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define VEILCAST_TRY_ACQUIRE(...) VEILCAST_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define VEILCAST_EXCLUDES(...) VEILCAST_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define VEILCAST_RETURN_CAPABILITY(m) VEILCAST_THREAD_ATTRIBUTE(lock_returned(m))
// For the rare lock the analysis cannot follow (one taken in one call and released in
// another); the function says in a comment what holds instead.
#define VEILCAST_NO_THREAD_SAFETY_ANALYSIS VEILCAST_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace veilcast {

class VEILCAST_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VEILCAST_ACQUIRE() { mutex_.lock(); }
    void unlock() VEILCAST_RELEASE() { mutex_.unlock(); }
    bool try_lock() VEILCAST_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class VEILCAST_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VEILCAST_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VEILCAST_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace veilcast
