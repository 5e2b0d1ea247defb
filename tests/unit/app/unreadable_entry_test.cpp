// Directory listings that meet an entry that cannot be read: the entry is skipped and the listing
// goes on. This binary defines readdir itself, so that every listing in it (ours and the standard
// library's) goes through a wrapper that can be told to fail.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "app/gc.hpp"
#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "test_dir.hpp"

namespace {

// Entries (other than "." and "..") read before the next one fails to be read (-1: none fails);
// `g_fail_all` makes every read fail.
std::atomic<int> g_entries_before_failure{-1};
std::atomic<bool> g_fail_all{false};

}  // namespace

extern "C" dirent* readdir(DIR* d) {
  using Fn = dirent* (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  if (g_fail_all) {
    errno = EIO;
    return nullptr;
  }
  dirent* e = real(d);
  if (e == nullptr || g_entries_before_failure.load() < 0 || std::strcmp(e->d_name, ".") == 0 ||
      std::strcmp(e->d_name, "..") == 0)
    return e;
  if (g_entries_before_failure.fetch_sub(1) == 0) {
    // The entry is consumed but cannot be read, as with a damaged directory block.
    errno = EIO;
    return nullptr;
  }
  return e;
}

namespace kv {
namespace {

namespace fs = std::filesystem;

class UnreadableEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kvtest::fresh_temp_dir("kv-unreadable-");
    fs::create_directories(root_);
  }
  void TearDown() override {
    g_entries_before_failure = -1;
    g_fail_all = false;
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(UnreadableEntry, ListingSkipsItAndGoesOn) {
  for (const char* name : {"a", "b", "c", "d", "e"}) std::ofstream(root_ / name) << "x";
  g_entries_before_failure = 2;
  auto entries = list_dir_entries(root_);
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(g_entries_before_failure.load(), -1);  // the failing read did happen

  // Every read failing: the listing ends, empty, instead of retrying for ever.
  g_fail_all = true;
  EXPECT_TRUE(list_dir_entries(root_).empty());
  g_fail_all = false;

  EXPECT_THROW(list_dir_entries(root_ / "missing"), Error);
}

TEST_F(UnreadableEntry, GarbageCollectionRemovesTheOtherOldDirectories) {
  const fs::path cache = root_ / "cache";
  for (const char* name : {"r1", "r2", "r3", "r4"}) {
    fs::create_directories(cache / name);
    std::ofstream(cache / name / "000000.part") << "xyz";
  }
  g_entries_before_failure = 1;
  app::GcReport report = app::collect_garbage(root_, {}, app::GcPolicy{0, 0});
  EXPECT_EQ(report.cache_dirs_removed, 3u);
  EXPECT_EQ(report.bytes_freed, 9u);
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(cache)) left += e.is_directory();
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace kv
