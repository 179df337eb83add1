// Mutex, MutexLock and UniqueLock: std::mutex and its guards as clang's thread-safety
// analysis sees them (thread_annotations.h), at no cost: each call is the std::mutex one.
// Wait on a condition with std::condition_variable_any and a UniqueLock.
#pragma once

#include <mutex>

#include "internal/lib/sync/thread_annotations.h"

namespace tester::sync {

class TESTER_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TESTER_ACQUIRE() { mu_.lock(); }
  void unlock() TESTER_RELEASE() { mu_.unlock(); }
  bool try_lock() TESTER_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex from construction to destruction.
class TESTER_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TESTER_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TESTER_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds the mutex from construction, may give it back and take it again, and gives it back
// at destruction if it holds it; what std::condition_variable_any waits with.
class TESTER_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) TESTER_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() TESTER_RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() TESTER_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() TESTER_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace tester::sync
