// Cooperative cancellation of long engine calls: a flag the caller owns, installed for the calling thread,
// which long loops poll between items (and parallel_map hands on to its workers).
#pragma once

#include <atomic>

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

}  // namespace vesk
