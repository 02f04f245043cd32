#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "vesk/util/error.hpp"
#include "vesk/util/fs.hpp"

namespace vesk::testing {

// Lets a test see a cache answer for files it has just written: by default a file is read again at every
// load until its time is a tick old (time_settled).
struct NoTick {
  NoTick() { set_time_tick(0); }
  ~NoTick() { set_time_tick(DEFAULT_TIME_TICK_NS); }
};

// A fresh folder under the system temp dir, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        std::filesystem::temp_directory_path() / ("vesk-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

// Starts `work` in a child process, which exits 0 when it finishes and 1 when it throws; it never returns
// into the test runner.
inline pid_t spawn(const std::function<void()>& work) {
  pid_t child = fork();
  if (child == 0) {
    try {
      work();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  return child;
}

// Runs `work` in a child process and returns how it ended (the raw wait status).
inline int run_in_child(const std::function<void()>& work) {
  pid_t child = spawn(work);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// Runs `work` in a child process and kills it (SIGKILL) after `delay_us` microseconds, or lets it finish
// first; returns once the child is gone.
inline void run_and_kill(int delay_us, const std::function<void()>& work) {
  pid_t child = spawn(work);
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
}

// The display text of the engine error `f` throws, or "" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vesk::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace vesk::testing
