#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "vesk/util/parallel.hpp"

using namespace vesk;

namespace {

std::vector<int> iota(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

}  // namespace

TEST(ParallelMap, KeepsInputOrderWhateverTheFinishingOrder) {
  auto items = iota(5000);
  std::mutex m;
  std::set<std::thread::id> seen;
  auto seen_count = [&] {
    std::lock_guard lock(m);
    return seen.size();
  };
  auto out = parallel_map(items, [&](int i) {
    // Uneven work so that chunks finish out of order.
    volatile long spin = 0;
    for (int k = 0; k < (i % 7) * 200; ++k) spin = spin + k;
    {
      std::lock_guard lock(m);
      seen.insert(std::this_thread::get_id());
    }
    // The first item waits (a bounded time) for another thread to take items: on a busy machine the
    // caller could otherwise finish all of them before a worker is scheduled at all.
    for (int waited = 0; i == 0 && available_cores() > 1 && seen_count() < 2 && waited < 5000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::to_string(i);
  });
  ASSERT_EQ(out.size(), items.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], std::to_string(i));
  if (available_cores() > 1) {
    EXPECT_GT(seen.size(), 1u);
  }
}

TEST(ParallelMap, SmallInputsRunInlineOnTheCaller) {
  for (int n : {0, 1, static_cast<int>(PARALLEL_THRESHOLD) - 1}) {
    auto items = iota(n);
    auto caller = std::this_thread::get_id();
    auto out = parallel_map(items, [&](int i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      return i * 2;
    });
    ASSERT_EQ(out.size(), items.size());
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], i * 2);
  }
}

// Results are stored in place when they can be made empty first, else held until every worker is done.
TEST(ParallelMap, ResultsOfEveryKindKeepTheirPlaces) {
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  auto items = iota(1000);
  auto owned = parallel_map(items, [](int i) { return std::make_unique<int>(i); });
  auto made = parallel_map(items, [](int i) { return NoDefault(i); });
  // Each result in a bit of a shared word: stored in place, neighbours would race.
  auto flags = parallel_map(items, [](int i) { return i % 3 == 0; });
  ASSERT_EQ(owned.size(), items.size());
  ASSERT_EQ(made.size(), items.size());
  ASSERT_EQ(flags.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(*owned[i], static_cast<int>(i));
    ASSERT_EQ(made[i].value, static_cast<int>(i));
    ASSERT_EQ(flags[i], i % 3 == 0);
  }
}

TEST(ParallelMap, WorkerExceptionReachesTheCaller) {
  auto items = iota(4000);
  for (int bad : {0, 1999, 3999}) {
    try {
      parallel_map(items, [&](int i) {
        if (i == bad) throw std::runtime_error("item " + std::to_string(i));
        return i;
      });
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "item " + std::to_string(bad));
    }
  }
  // When every item fails, the first item always runs, and its exception is the one reported.
  try {
    parallel_map(items, [](int i) -> int { throw std::out_of_range(std::to_string(i)); });
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "0");
  }
}
