// An order-preserving parallel map over short-lived threads (no pool, so a Python process can fork safely).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "vesk/util/cancel.hpp"

namespace vesk {

// Below this many items a map runs on the calling thread: starting a thread costs more than it saves.
inline constexpr size_t PARALLEL_THRESHOLD = 32;

// The number of processors this process may run on (at least 1).
size_t available_cores();

// Applies `fn` to every item and returns the results in input order. Work is shared by the calling thread
// and up to available_cores() - 1 threads that live only for this call, so nothing is left running
// afterwards (a process may fork safely). When `fn` throws, the items not yet started are abandoned and,
// once every worker has stopped, the exception of the lowest-numbered item that failed is rethrown on the
// calling thread. `fn` must be safe to call concurrently.
template <class T, class F>
auto parallel_map(std::span<const T> items, F&& fn, size_t threshold = PARALLEL_THRESHOLD)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  const size_t n = items.size();
  const size_t workers = std::min(available_cores(), n / std::max<size_t>(threshold, 1));
  if (workers <= 1) {
    std::vector<R> out;
    out.reserve(n);
    for (const T& item : items) out.push_back(fn(item));
    return out;
  }

  // The results go straight to their places: a second array to move them into would double the memory a
  // large map touches. A result type that cannot be made empty first waits in an optional, and so does bool,
  // whose vector packs the places into shared words.
  constexpr bool direct =
      std::is_default_constructible_v<R> && std::is_move_assignable_v<R> && !std::is_same_v<R, bool>;
  std::conditional_t<direct, std::vector<R>, std::vector<std::optional<R>>> slots(n);
  // Small chunks keep the threads busy to the end when items differ in cost; large enough that the shared
  // counter is not contended.
  const size_t chunk = std::clamp<size_t>(n / (workers * 16), 1, 64);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  size_t error_index = n;
  std::exception_ptr error;

  // The workers see the caller's cancellation flag, so the items they run stop when the caller's would.
  const std::atomic<bool>* cancel = cancel_flag();
  auto work = [&] {
    CancelScope scope(cancel);
    while (!failed.load(std::memory_order_relaxed)) {
      size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= n) return;
      size_t end = std::min(begin + chunk, n);
      for (size_t i = begin; i < end; ++i) {
        try {
          if constexpr (direct)
            slots[i] = fn(items[i]);
          else
            slots[i].emplace(fn(items[i]));
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (i < error_index) {
            error_index = i;
            error = std::current_exception();
          }
          failed.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  };

  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t t = 1; t < workers; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones running (and this one) finish the work
      }
    }
    work();
  }  // joins every worker

  if (error) std::rethrow_exception(error);
  if constexpr (direct) {
    return slots;
  } else {
    std::vector<R> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
  }
}

template <class T, class F>
auto parallel_map(const std::vector<T>& items, F&& fn, size_t threshold = PARALLEL_THRESHOLD) {
  return parallel_map(std::span<const T>(items), std::forward<F>(fn), threshold);
}

}  // namespace vesk
