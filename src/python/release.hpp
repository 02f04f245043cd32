// Engine calls made without the interpreter lock: other Python threads run meanwhile, and Ctrl-C stops a
// long call within a poll interval, through the engine's cancellation flag.
#pragma once

#include <pybind11/pybind11.h>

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

// Runs `fn` on a worker thread while the calling thread, without the lock, waits for it and every 50 ms
// takes the lock to run Python's signal handlers. When a handler raises (Ctrl-C: KeyboardInterrupt), the
// engine is told to stop at its next check, which lies in reading and computing, never inside a write (a
// write under way finishes whole), and that exception is raised once the worker has stopped. `fn` must touch
// no Python object: arguments are converted before, results after. Call with the lock held.
template <class F>
auto run_released(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_released needs a result");
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> cancel{false};
  std::exception_ptr error;
  std::optional<R> result;

  std::thread worker;
  try {
    worker = std::thread([&] {
      CancelScope scope(&cancel);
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
    return fn();
  }

  bool interrupted = false;
  for (;;) {
    {
      pyb::gil_scoped_release release;
      std::unique_lock lock(mutex);
      if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) break;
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
  if (interrupted) throw pyb::error_already_set();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace vesk::py
