// Mutex: std::mutex with the capability annotations of clang's thread-safety
// analysis (-Wthread-safety), so a member declared GUARDED_BY(mutex_) that is
// touched without the lock fails the clang build instead of racing at run
// time. g++ sees plain attributes-free code.
//
// std::lock_guard and std::unique_lock are specialised for Mutex (a program
// type, which the standard allows), so the usual `std::lock_guard lock(mutex_)`
// deduces the annotated lock. A condition variable waits on such a lock with
// std::condition_variable_any.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VEXO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEXO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEXO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEXO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEXO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEXO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VEXO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VEXO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEXO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEXO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VEXO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VEXO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VEXO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vexo {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

}  // namespace vexo

namespace std {

template <>
class SCOPED_CAPABILITY lock_guard<vexo::Mutex> {
public:
    using mutex_type = vexo::Mutex;
    explicit lock_guard(vexo::Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~lock_guard() RELEASE() { mutex_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    vexo::Mutex& mutex_;
};

// The lock a condition variable waits on: held from construction to
// destruction, released and taken again inside wait() only.
template <>
class SCOPED_CAPABILITY unique_lock<vexo::Mutex> {
public:
    using mutex_type = vexo::Mutex;
    explicit unique_lock(vexo::Mutex& mutex) ACQUIRE(mutex) : mutex_(&mutex) { mutex_->lock(); }
    ~unique_lock() RELEASE() {
        if (owns_) mutex_->unlock();
    }
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    void lock() ACQUIRE() {
        mutex_->lock();
        owns_ = true;
    }
    void unlock() RELEASE() {
        owns_ = false;
        mutex_->unlock();
    }
    bool owns_lock() const { return owns_; }
    vexo::Mutex* mutex() const { return mutex_; }

private:
    vexo::Mutex* mutex_;
    bool owns_ = true;
};

}  // namespace std
