// Lock rules the compiler checks: a mutex and its scoped lock, a reader/writer mutex and its two
// scoped locks, and the attributes that say which mutex guards what, after clang's thread-safety
// analysis (-Wthread-safety, which `./dev lint` turns into errors). Other compilers see plain
// std::mutex / std::shared_timed_mutex code.
//
//   class Gate {
//    public:
//     void Close() {
//       MutexLock lock(mu_);
//       closed_ = true;
//       idle_.notify_all();
//     }
//     void WaitIdle() {
//       MutexLock lock(mu_);
//       lock.Wait(idle_, [&]() ZORVIK_REQUIRES(mu_) { return !busy_; });
//     }
//    private:
//     void MarkBusyLocked() ZORVIK_REQUIRES(mu_) { busy_ = true; }
//     Mutex mu_;
//     std::condition_variable idle_;
//     bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
//     bool busy_ ZORVIK_GUARDED_BY(mu_) = false;
//   };
//
// A predicate handed to a wait runs with the mutex held; say so with ZORVIK_REQUIRES on the
// lambda, as above.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define ZORVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVIK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define ZORVIK_CAPABILITY(x) ZORVIK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime.
#define ZORVIK_SCOPED_CAPABILITY ZORVIK_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the mutex held.
#define ZORVIK_GUARDED_BY(x) ZORVIK_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points at is read and written only with the mutex held.
#define ZORVIK_PT_GUARDED_BY(x) ZORVIK_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the mutex (the "...Locked" functions).
#define ZORVIK_REQUIRES(...) ZORVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the mutex (the function takes it).
#define ZORVIK_EXCLUDES(...) ZORVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZORVIK_ACQUIRE(...) ZORVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZORVIK_ACQUIRE_SHARED(...) ZORVIK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZORVIK_RELEASE(...) ZORVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZORVIK_RELEASE_SHARED(...) ZORVIK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The caller holds the mutex at least for reading (a SharedMutex's "...Locked" readers).
#define ZORVIK_REQUIRES_SHARED(...) ZORVIK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZORVIK_TRY_ACQUIRE(...) ZORVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the mutex given.
#define ZORVIK_RETURN_CAPABILITY(x) ZORVIK_THREAD_ANNOTATION(lock_returned(x))
// Outside the analysis: code whose locking it cannot follow; say why where it is used.
#define ZORVIK_NO_THREAD_SAFETY_ANALYSIS ZORVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zorvik {

class ZORVIK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ZORVIK_ACQUIRE() { mu_.lock(); }
  void Unlock() ZORVIK_RELEASE() { mu_.unlock(); }
  bool TryLock() ZORVIK_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see the lock taken (a
  // callback a library makes from inside a call made with the mutex held). Checks nothing.
  void AssertHeld() const ZORVIK_THREAD_ANNOTATION(assert_capability(this)) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds the mutex from construction to destruction; waits on a condition variable with it.
class ZORVIK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZORVIK_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() ZORVIK_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the scope ends (to call out, or to notify without it), and takes it
  // again.
  void Unlock() ZORVIK_RELEASE() { lock_.unlock(); }
  void Lock() ZORVIK_ACQUIRE() { lock_.lock(); }

  // The waits of std::condition_variable; the mutex is held again when they return.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
    return cv.wait_until(lock_, deadline, std::move(pred));
  }
  // A wait that a stop request ends too: false when it did, before pred held.
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::stop_token stop, Pred pred) {
    return cv.wait(lock_, std::move(stop), std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& limit, Pred pred) {
    return cv.wait_for(lock_, limit, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex that many readers may hold at once, or one writer: for state read far more often than
// it changes (the device table, the last window). Readers take a ReaderLock, writers a WriterLock.
class ZORVIK_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ZORVIK_ACQUIRE() { mu_.lock(); }
  void Unlock() ZORVIK_RELEASE() { mu_.unlock(); }
  void LockShared() ZORVIK_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() ZORVIK_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool TryLock() ZORVIK_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  bool TryLockShared() ZORVIK_THREAD_ANNOTATION(try_acquire_shared_capability(true)) {
    return mu_.try_lock_shared();
  }
  // Waits at most `limit` for the mutex (a writer that must not wait for ever behind a reader).
  template <class Rep, class Period>
  bool TryLockFor(const std::chrono::duration<Rep, Period>& limit) ZORVIK_TRY_ACQUIRE(true) {
    return mu_.try_lock_for(limit);
  }

 private:
  std::shared_timed_mutex mu_;
};

// Holds a SharedMutex for writing from construction to destruction.
class ZORVIK_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ZORVIK_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() ZORVIK_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading from construction to destruction.
class ZORVIK_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ZORVIK_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() ZORVIK_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace zorvik
