#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.hpp"
#include "vesk/error.hpp"
#include "vesk/write/txn.hpp"

using namespace vesk;

TEST(AtomicWrite, ReplacesContentWithOwnerOnlyFileAndNoLeftovers) {
  vesk::testing::TempDir dir;
  std::string path = dir.write("a.md", "old");
  chmod(path.c_str(), 0644);
  atomic_write(path, std::string("new\0content", 11));
  EXPECT_EQ(dir.read("a.md"), std::string("new\0content", 11));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.str())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, FailuresAreIoErrorsAndLeaveNothingBehind) {
  vesk::testing::TempDir dir;
  EXPECT_THROW(atomic_write(dir.file("missing/a.md"), "x"), Error);
  // Renaming a file over a non-empty folder fails after the temporary file was written.
  dir.write("target/keep.md", "k");
  try {
    atomic_write(dir.file("target"), "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_TRUE(std::string(e.what()).starts_with("IO error: failed to persist temporary file: "))
        << e.what();
  }
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.str())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}
