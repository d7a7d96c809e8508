// util::Mutex, util::MutexLock and util::CondVar: a mutex, its scoped lock
// and a condition variable that clang's -Wthread-safety analysis can follow,
// and the annotations that name what a mutex guards.
//
//     util::Mutex mutex_;
//     std::vector<Task> tasks_ VELMORA_GUARDED_BY(mutex_);
//     void takeNext() VELMORA_REQUIRES(mutex_);   // called with mutex_ held
//
//     util::MutexLock lock(mutex_);
//     while (tasks_.empty())
//         ready_.wait(mutex_);
//
// The standard library's std::mutex carries no annotations, so code that
// locks it cannot be checked; these wrappers add them and nothing else (a
// Mutex is a std::mutex, a MutexLock a lock_guard that may be released and
// taken again). Other compilers see plain classes: the annotations expand to
// nothing.
//
// Waiting on a CondVar is written as a loop over the condition at the call
// site, so that the analysis checks the guarded members the condition reads
// while the mutex is held.
//
// Threads: a Mutex and a CondVar may be used from any thread; a MutexLock
// belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define VELMORA_CAPABILITY(name) VELMORA_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define VELMORA_SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the mutex held.
#define VELMORA_GUARDED_BY(mutex) VELMORA_THREAD_ANNOTATION(guarded_by(mutex))
// A pointer member whose target is read and written only with the mutex
// held.
#define VELMORA_PT_GUARDED_BY(mutex) VELMORA_THREAD_ANNOTATION(pt_guarded_by(mutex))
// A function called with the mutexes held.
#define VELMORA_REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must not be called with the mutexes held (it takes them).
#define VELMORA_EXCLUDES(...) VELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes or releases the mutexes (itself when none named).
#define VELMORA_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELMORA_RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELMORA_TRY_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function the analysis does not follow; say why beside it.
#define VELMORA_NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace util {

// A non-recursive mutex. Not copyable or movable.
class VELMORA_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VELMORA_ACQUIRE() { mutex_.lock(); }
    void unlock() VELMORA_RELEASE() { mutex_.unlock(); }
    bool try_lock() VELMORA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds `mutex` from construction to destruction, except between unlock()
// and the next lock().
class VELMORA_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) VELMORA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VELMORA_RELEASE() {
        if (held_)
            mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() VELMORA_RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() VELMORA_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// A condition variable waited on with a util::Mutex held. Each wait releases
// the mutex while it sleeps and holds it again when it returns; it may
// return without a notification (a spurious wake-up), so callers test their
// condition in a loop.
class CondVar {
  public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void wait(Mutex& mutex) VELMORA_REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    // False once `deadline` has passed.
    template <class Clock, class Duration>
    bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        VELMORA_REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const std::cv_status status = cv_.wait_until(lock, deadline);
        lock.release();
        return status == std::cv_status::no_timeout;
    }

    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

}  // namespace util
