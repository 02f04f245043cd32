// Engine calls made without the interpreter lock: other Python threads run meanwhile, and Ctrl-C stops a
// long call within a poll interval, through the engine's cancellation flag.
#pragma once

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "vesk/util/cancel.hpp"

namespace vesk::py {

namespace pyb = pybind11;

// An interrupt that arrived while a call went on to commit: the call returns its result, and the interrupt
// is raised at the start of the next call or, once the caller has had time to take the result, by a timer,
// whichever comes first. Raised at once, it would fire before the caller stored what the call returned.
inline std::atomic<bool>& deferred_interrupt() {
  static std::atomic<bool> pending{false};
  return pending;
}

// `caller` is the thread the call came from (signal handlers run on the main thread, so only its calls are
// interrupted): the timer sends it SIGINT again, which also wakes it from a sleep or a wait.
inline void defer_interrupt(pthread_t caller) {
  deferred_interrupt().store(true);
  try {
    std::thread([caller] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (deferred_interrupt().exchange(false)) pthread_kill(caller, SIGINT);
    }).detach();
  } catch (const std::system_error&) {
    // No timer to be had: the next call raises it.
  }
}

// Raises a deferred interrupt through the signal handlers, as a fresh one would be. Call with the lock held.
inline void raise_deferred_interrupt() {
  if (!deferred_interrupt().exchange(false)) return;
  PyErr_SetInterrupt();
  if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
}

// Runs `fn` on a worker thread while the calling thread, without the lock, waits for it and every 20 ms
// takes the lock to run Python's signal handlers. When a handler raises (Ctrl-C: KeyboardInterrupt), the
// engine is told to stop at its next check, which lies in reading, computing and waiting for a lock, never
// inside a write (a write under way finishes whole). When the worker stopped there, that exception is
// raised; when it finished anyway (a write past its last check), its result is returned and the interrupt
// deferred (see above), so a caller is never told that a change it made did not happen. Lock waits
// give up after `lock_timeout` seconds when given, and know the calling Python thread as their owner. `fn`
// must touch no Python object: arguments are converted before, results after. Call with the lock held.
template <class F>
auto run_released(F&& fn, std::optional<double> lock_timeout = std::nullopt) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_released needs a result");
  raise_deferred_interrupt();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> cancel{false};
  std::exception_ptr error;
  std::optional<R> result;

  LockWait wait{lock_timeout, static_cast<uint64_t>(PyThread_get_thread_ident()) | 1};
  std::thread worker;
  try {
    worker = std::thread([&] {
      CancelScope scope(&cancel);
      LockWaitScope waiting(wait);
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the call runs here, still without the lock, and is not interruptible.
    pyb::gil_scoped_release release;
    LockWaitScope waiting(wait);
    return fn();
  }

  bool interrupted = false;
  for (;;) {
    {
      pyb::gil_scoped_release release;
      std::unique_lock lock(mutex);
      if (cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) break;
    }
    if (PyErr_CheckSignals() != 0) {
      cancel.store(true, std::memory_order_relaxed);
      interrupted = true;
      break;
    }
  }
  {
    pyb::gil_scoped_release release;
    worker.join();
  }
  if (interrupted && result) {
    // Done despite the interrupt: the result stands, and the interrupt comes a moment later.
    PyErr_Clear();
    defer_interrupt(pthread_self());
    return std::move(*result);
  }
  if (interrupted) throw pyb::error_already_set();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// `run_released` for a handle whose calls run one at a time, under its `mutex`.
template <class F>
auto run_released_on(std::mutex& mutex, std::optional<double> lock_timeout, F&& fn) -> std::invoke_result_t<F&> {
  return run_released(
      [&] {
        std::lock_guard lock(mutex);
        return fn();
      },
      lock_timeout);
}

}  // namespace vesk::py
