// Clang's thread-safety annotations (checked with -Wthread-safety; nothing
// for other compilers), and a mutex and a scoped lock that carry them, as
// the standard library's do not.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZARN_THREAD_ANNOTATION(x)
#endif

#define ZARN_CAPABILITY(x) ZARN_THREAD_ANNOTATION(capability(x))
#define ZARN_SCOPED_CAPABILITY ZARN_THREAD_ANNOTATION(scoped_lockable)
#define ZARN_GUARDED_BY(x) ZARN_THREAD_ANNOTATION(guarded_by(x))
#define ZARN_REQUIRES(...) ZARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZARN_ACQUIRE(...) ZARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZARN_RELEASE(...) ZARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZARN_EXCLUDES(...) ZARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZARN_NO_THREAD_SAFETY_ANALYSIS ZARN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform::posix {

class ZARN_CAPABILITY("mutex") Mutex {
public:
    void lock() ZARN_ACQUIRE() { mutex_.lock(); }
    void unlock() ZARN_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope; may let it go and take it again inside, as
// a condition variable (std::condition_variable_any) does while it waits.
class ZARN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ZARN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() ZARN_RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ZARN_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() ZARN_RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace platform::posix
