#include "vesk/util/cancel.hpp"

#include <functional>
#include <thread>

#include "vesk/util/error.hpp"

namespace vesk {

namespace {

// Per thread, pointing at a caller's flag for the length of one call: no state outlives the call.
thread_local const std::atomic<bool>* current_flag = nullptr;
thread_local std::optional<LockWait> current_wait;

}  // namespace

const std::atomic<bool>* cancel_flag() {
  return current_flag;
}

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(current_flag) {
  current_flag = flag;
}

CancelScope::~CancelScope() {
  current_flag = previous_;
}

void check_cancelled() {
  if (current_flag && current_flag->load(std::memory_order_relaxed)) throw Error(ErrorKind::Other, "Interrupted");
}

LockWait lock_wait() {
  LockWait wait = current_wait.value_or(LockWait{});
  if (wait.owner == 0) wait.owner = std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1;
  return wait;
}

LockWaitScope::LockWaitScope(LockWait wait) : previous_(current_wait) {
  current_wait = wait;
}

LockWaitScope::~LockWaitScope() {
  current_wait = previous_;
}

}  // namespace vesk
