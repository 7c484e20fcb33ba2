// A mutex whose rules the compiler checks: clang's thread safety analysis
// (-Wthread-safety, on in clang builds) refuses to build a read or write of
// state marked GUARDED_BY(lock) outside it, and a call of a function marked
// REQUIRES(lock) without it. Other compilers see plain code.
#ifndef RAVLO_TOOLS_LOCKING_H
#define RAVLO_TOOLS_LOCKING_H

#include <condition_variable>
#include <mutex>

#ifdef __clang__
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

    // Lets the mutex go until condition wakes this thread (or until), and
    // takes it again.
    void Wait(std::condition_variable &condition) REQUIRES(this)
    {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        condition.wait(held);
        held.release();
    }
    template <class Time> void WaitUntil(std::condition_variable &condition, const Time &until) REQUIRES(this)
    {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        condition.wait_until(held, until);
        held.release();
    }

private:
    std::mutex mutex_;
};

// Holds a mutex until it ends, unless let go before.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE()
    {
        if (held_)
            mutex_.Unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void Lock() ACQUIRE()
    {
        mutex_.Lock();
        held_ = true;
    }
    void Unlock() RELEASE()
    {
        held_ = false;
        mutex_.Unlock();
    }

private:
    Mutex &mutex_;
    bool held_ = true;
};

#endif
