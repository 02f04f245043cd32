// Cooperative cancellation of long engine calls: a flag the caller owns, installed for the calling thread,
// which long loops poll between items (and parallel_map hands on to its workers); and how such a call waits
// for a lock that another holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace vesk {

// The flag of the cancellable call this thread runs; null outside one.
const std::atomic<bool>* cancel_flag();

// Installs `flag` for this thread while the scope lives, then restores the one before.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Throws the Other error "Interrupted" once this thread's flag is set. Called only where stopping leaves no
// change half made: while reading and computing, never inside a write.
void check_cancelled();

// How the calling thread waits for a folder lock held elsewhere. `timeout` bounds the wait in seconds (none:
// as long as it takes); the wait polls the cancellation flag either way. `owner` names the caller on whose
// behalf the thread works (0: the thread itself): a front end that runs each call on a new thread names its
// own caller, so that a lock that caller still holds through a long-lived object is recognised as its own.
struct LockWait {
  std::optional<double> timeout;
  uint64_t owner = 0;
};

// The policy of this thread's call; the default waits as long as it takes, for the thread itself.
LockWait lock_wait();

// Installs `wait` for this thread while the scope lives, then restores the one before.
class LockWaitScope {
 public:
  explicit LockWaitScope(LockWait wait);
  ~LockWaitScope();
  LockWaitScope(const LockWaitScope&) = delete;
  LockWaitScope& operator=(const LockWaitScope&) = delete;

 private:
  std::optional<LockWait> previous_;
};

}  // namespace vesk
