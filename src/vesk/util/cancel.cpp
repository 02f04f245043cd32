#include "vesk/util/cancel.hpp"

#include "vesk/util/error.hpp"

namespace vesk {

namespace {

// Per thread, pointing at a caller's flag for the length of one call: no state outlives the call.
thread_local const std::atomic<bool>* current_flag = nullptr;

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

}  // namespace vesk
