#include "app/gc.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "appdata/download_temp.hpp"
#include "core/error.hpp"
#include "core/temp_file.hpp"
#include "test_dir.hpp"

namespace kv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::seconds(86'400);

// Sets the modification time of `p` itself (a symbolic link is not followed) to now - age.
void set_age(const fs::path& p, std::chrono::nanoseconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void write(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

class GcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kvtest::fresh_temp_dir("kv-gc-");
    fs::create_directories(root_);
    data_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    for (const fs::path& p : {root_, downloads()}) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  // Ends a child process of a death test, which runs no TearDown of its own.
  [[noreturn]] void finish(int status) {
    TearDown();
    std::_Exit(status);
  }
  fs::path cache(const std::string& name = "") const { return data_ / "cache" / name; }
  fs::path downloads(const std::string& name = "") const { return data_ / "downloads" / name; }

  fs::path root_, data_;
};

TEST_F(GcTest, AgesCountFractionsOfASecond) {
  const fs::path f = root_ / "f";
  write(f, 1);

  set_age(f, kDay + 500ms);  // one whole day and half a second more
  EXPECT_TRUE(is_older_than_days(f, 1));
  set_age(f, kDay - 500ms);
  EXPECT_FALSE(is_older_than_days(f, 1));

  set_age(f, 1s);
  EXPECT_TRUE(is_older_than_days(f, 0));
  set_age(f, -1h);  // in the future
  EXPECT_FALSE(is_older_than_days(f, 0));

  EXPECT_FALSE(is_older_than_days(root_ / "missing", 0));

  // Day counts whose seconds do not fit in 64 bits never make anything old (not even after
  // wrapping around to a small threshold).
  set_age(f, 20'000 * kDay);
  EXPECT_TRUE(is_older_than_days(f, 19'999));
  EXPECT_FALSE(is_older_than_days(f, UINT64_MAX / 86'400 + 1));
  EXPECT_FALSE(is_older_than_days(f, UINT64_MAX));
  EXPECT_FALSE(is_older_than_days(f, 213'503'982'334'601));

  // The age of a link is the age of what it points to.
  const fs::path link = root_ / "link";
  fs::create_symlink(f, link);
  set_age(link, 0s);
  EXPECT_TRUE(is_older_than_days(link, 19'999));
}

TEST_F(GcTest, DirSizeSkipsLinksAndStopsBelowEightLevels) {
  const fs::path r = root_ / "r";
  // One file per level, level k holding 2^k bytes: levels 0 to 8 are counted, 9 and 10 are not.
  fs::path level = r;
  for (int k = 0; k <= 10; ++k) {
    write(level / "f", std::size_t{1} << k);
    level /= "d";
  }
  write(root_ / "outside" / "big", 100'000);
  fs::create_symlink(root_ / "outside" / "big", r / "file-link");
  fs::create_symlink(root_ / "outside", r / "dir-link");
  EXPECT_EQ(dir_size(r, 0), 511u);
  EXPECT_EQ(dir_size(r / "d", 1), 2u + 4 + 8 + 16 + 32 + 64 + 128 + 256);
  EXPECT_EQ(dir_size(r, 9), 0u);
  EXPECT_EQ(dir_size(root_ / "missing", 0), 0u);
}

TEST_F(GcTest, CollectsOldReleaseDirectoriesAndBundles) {
  // Cache: an old release (removed), a fresh one, a renewed one, a kept name, a stray file, a deep one.
  write(cache("old") / "000000.part", 1000);
  write(cache("old") / "000001.part", 24);
  set_age(cache("old"), 31 * kDay);
  write(cache("fresh") / "000000.part", 10);
  write(cache("renewed") / "000000.part", 10);
  set_age(cache("renewed"), 31 * kDay);
  write(cache("renewed") / "000001.part", 10);  // adding a chunk renews the directory
  write(cache("keep me") / "000000.part", 10);
  set_age(cache("keep me"), 31 * kDay);
  write(cache("stray.part"), 10);
  set_age(cache("stray.part"), 400 * kDay);
  fs::path deep = cache("deep");
  for (int k = 0; k <= 9; ++k) {
    write(deep / "f", 1);
    deep /= "d";
  }
  set_age(cache("deep"), 31 * kDay);

  // Downloads: an old bundle (removed), a fresh one, an old directory.
  write(downloads("app-1.0.zip"), 2048);
  set_age(downloads("app-1.0.zip"), 91 * kDay);
  write(downloads("app-2.0.zip"), 10);
  set_age(downloads("app-2.0.zip"), 89 * kDay);
  write(downloads("dir") / "x", 10);
  set_age(downloads("dir"), 400 * kDay);

  const GcReport r = collect_garbage(data_, {"keep me"}, GcPolicy{30, 90});
  EXPECT_EQ(r.cache_dirs_removed, 2u);
  EXPECT_EQ(r.downloads_removed, 1u);
  EXPECT_EQ(r.bytes_freed, 1024u + 9 + 2048);  // "deep" counts its first nine levels only

  EXPECT_FALSE(fs::exists(cache("old")));
  EXPECT_FALSE(fs::exists(cache("deep")));
  EXPECT_FALSE(fs::exists(downloads("app-1.0.zip")));
  for (const fs::path& p : {cache("fresh"), cache("renewed"), cache("keep me"), cache("stray.part"),
                            downloads("app-2.0.zip"), downloads("dir") / "x"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }

  // With zero days, everything modified before now goes, the kept name excepted.
  const GcReport all = collect_garbage(data_, {"keep me"}, GcPolicy{0, 0});
  EXPECT_EQ(all.cache_dirs_removed, 2u);
  EXPECT_EQ(all.downloads_removed, 1u);
  EXPECT_EQ(all.bytes_freed, 20u + 10 + 10);
  EXPECT_TRUE(fs::exists(cache("keep me")));
  EXPECT_TRUE(fs::exists(cache("stray.part")));
  EXPECT_TRUE(fs::exists(downloads("dir")));
}

// A pid that no process has now: a child that has ended and been reaped.
uint64_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<uint64_t>(child);
}

// Locks a file the way a writer does (an exclusive open-file-description lock): a writer whose
// pid means nothing here, as in another PID namespace.
int lock_like_a_writer(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0) << p;
  return fd;
}

// Temporary bundle files are never counted as downloads: those whose writer is gone (killed
// mid-output) are removed at any age, those of a running writer are kept at any age. The older
// bundle form is a finished bundle's name (an ELF bundle of the app ".download"): a download, kept
// while it is young and aged out like any other.
TEST_F(GcTest, StaleTemporaryBundlesAreRemovedLiveOnesKept) {
  const std::string dead = std::to_string(dead_pid());
  const std::string parent = std::to_string(::getppid());  // alive, started before this process
  const std::string me = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      ".download~" + dead + "-123-9.tmp",
      ".download~" + dead + "-123-18446744073709551615.tmp",  // a random part of 20 digits
      ".download~" + parent + "-1-5.tmp",                     // the pid is alive, but not its writer
      ".download~" + me + "-2-5.tmp",                         // this pid, an earlier process
      ".download~0-0-1.tmp",
  };
  const std::vector<std::string> live = {download_temp_name(UINT64_MAX), ".download~" + parent + "-0-6.tmp",
                                         ".download~" + parent + "-0-10000000000000000000.tmp",
                                         ".download~" + dead + "-1-7.tmp"};  // locked below
  const std::vector<std::string> young_downloads = {".download-" + dead + "-77.tmp",
                                                    ".download-" + dead + "-1-7.tmp"};
  for (const auto& n : stale) write(downloads(n), 100);
  for (const auto& n : live) write(downloads(n), 1000);
  for (const auto& n : young_downloads) write(downloads(n), 1);
  write(downloads("App-1.0.bin"), 10);
  write(downloads(".download-" + dead + "-123-9.tmp"), 10);
  for (const auto& n : {std::string("App-1.0.bin"), ".download-" + dead + "-123-9.tmp"})
    set_age(downloads(n), 2 * kDay);
  for (const auto& n : live) set_age(downloads(n), 2 * kDay);
  const int lock = lock_like_a_writer(downloads(live.back()));

  const GcReport r = collect_garbage(data_, {}, GcPolicy{30, 1});
  EXPECT_EQ(r.downloads_removed, 2u);
  EXPECT_EQ(r.bytes_freed, 5 * 100u + 10 + 10);
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(downloads(n))) << n;
  for (const auto& n : live) EXPECT_TRUE(fs::exists(downloads(n))) << n;
  for (const auto& n : young_downloads) EXPECT_TRUE(fs::exists(downloads(n))) << n;

  // The next output's own sweep: fresh stale files go, live ones and other files stay; the locked
  // one goes once its writer has let go of it.
  write(downloads(stale[0]), 100);
  write(downloads("App-2.0.bin"), 10);
  EXPECT_EQ(remove_stale_download_temps(downloads()), 100u);
  EXPECT_FALSE(fs::exists(downloads(stale[0])));
  for (const auto& n : live) EXPECT_TRUE(fs::exists(downloads(n))) << n;
  EXPECT_TRUE(fs::exists(downloads("App-2.0.bin")));
  ::close(lock);
  EXPECT_EQ(remove_stale_download_temps(downloads()), 1000u);
  EXPECT_FALSE(fs::exists(downloads(live.back())));
}

// What a killed chunk write or config/identity write left is garbage at any age, like a bundle's:
// its bytes count as freed, no directory or download as removed. A live writer's stays.
TEST_F(GcTest, StaleChunkAndDataFileTemporariesAreRemovedLiveOnesKept) {
  const std::string dead = std::to_string(dead_pid());
  const std::string parent = std::to_string(::getppid());  // alive
  const std::vector<fs::path> stale = {
      cache("fresh") / (".000006.part." + dead + "-12345678901234567890.tmp"),
      cache("fresh") / (".000007.part~" + dead + "-5-6.tmp"),
      cache("keep me") / (".000001.part~" + dead + "-5-6.tmp"),
      data_ / (".config.json." + dead + "-7.tmp"),
      data_ / (".identity.proto~" + dead + "-5-6.tmp"),
  };
  const std::vector<fs::path> live = {
      cache("fresh") / temp_file_name("000008.part", 1),
      cache("fresh") / (".000009.part." + parent + "-7.tmp"),
      cache("fresh") / "000006.part",
      data_ / temp_file_name("config.json", 2),
      data_ / "state.db",
  };
  for (const fs::path& p : stale) write(p, 1000);
  for (const fs::path& p : live) write(p, 10);
  set_age(cache("keep me"), 40 * kDay);
  // An old release directory goes whole, its temporaries with it and in its size.
  write(cache("old") / "000000.part", 20);
  write(cache("old") / (".000001.part~" + dead + "-5-6.tmp"), 30);
  set_age(cache("old"), 40 * kDay);

  const GcReport r = collect_garbage(data_, {"keep me"}, GcPolicy{30, 90});
  EXPECT_EQ(r.cache_dirs_removed, 1u);
  EXPECT_EQ(r.downloads_removed, 0u);
  EXPECT_EQ(r.bytes_freed, 5 * 1000u + 50);
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : live) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(cache("old")));
  EXPECT_TRUE(fs::exists(cache("keep me")));
}

TEST_F(GcTest, LinksAreRemovedAsLinksAndFreeNothing) {
  write(root_ / "elsewhere" / "chunk", 500);
  set_age(root_ / "elsewhere", 40 * kDay);
  write(root_ / "bundle.zip", 700);
  set_age(root_ / "bundle.zip", 100 * kDay);
  fs::create_directories(cache());
  fs::create_directories(downloads());
  fs::create_symlink(root_ / "elsewhere", cache("linked"));
  fs::create_symlink(root_ / "bundle.zip", downloads("linked.zip"));

  const GcReport r = collect_garbage(data_, {}, GcPolicy{30, 90});
  EXPECT_EQ(r.cache_dirs_removed, 1u);
  EXPECT_EQ(r.downloads_removed, 1u);
  EXPECT_EQ(r.bytes_freed, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache("linked"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads("linked.zip"))));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "chunk"));
  EXPECT_TRUE(fs::exists(root_ / "bundle.zip"));
}

TEST_F(GcTest, MissingOrNonDirectoryPlacesContributeNothing) {
  EXPECT_EQ(collect_garbage(data_, {}, GcPolicy{0, 0}).cache_dirs_removed, 0u);  // no data dir at all
  write(data_ / "cache", 10);
  write(data_ / "downloads", 10);
  const GcReport r = collect_garbage(data_, {}, GcPolicy{0, 0});
  EXPECT_EQ(r.cache_dirs_removed + r.downloads_removed + r.bytes_freed, 0u);
}

// Permission failures need an unprivileged user (root may list and delete anything), so the
// scenario runs in a child process that gives up root first when it has it.
#define REQUIRE(cond)                                    \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      finish(1);                                         \
    }                                                    \
  } while (0)

TEST_F(GcTest, UnlistableDirectoryFailsAndUndeletableBundleIsNotCounted) {
  const auto scenario = [this] {
    if (::geteuid() == 0) {
      REQUIRE(::chown(root_.c_str(), 65534, 65534) == 0);
      REQUIRE(::setgid(65534) == 0 && ::setuid(65534) == 0);
    }
    write(downloads("locked.zip"), 100);
    set_age(downloads("locked.zip"), 100 * kDay);
    write(cache("old") / "000000.part", 5);
    set_age(cache("old"), 40 * kDay);

    // A bundle that cannot be deleted is kept and not counted; the collection goes on.
    fs::permissions(downloads(), fs::perms::owner_read | fs::perms::owner_exec);
    const GcReport r = collect_garbage(data_, {}, GcPolicy{30, 90});
    REQUIRE(r.cache_dirs_removed == 1 && r.downloads_removed == 0 && r.bytes_freed == 5);
    REQUIRE(fs::exists(downloads("locked.zip")));

    // A directory that cannot be listed fails the collection with the bare file-system error;
    // what the cache phase removed before stays removed.
    write(cache("old2") / "000000.part", 5);
    set_age(cache("old2"), 40 * kDay);
    fs::permissions(downloads(), fs::perms::none);
    try {
      collect_garbage(data_, {}, GcPolicy{30, 90});
      REQUIRE(!"no error");
    } catch (const Error& e) {
      REQUIRE(e.chain().size() == 1);
      REQUIRE(e.message().find("(os error 13)") != std::string::npos);
    }
    REQUIRE(!fs::exists(cache("old2")));
    finish(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kv::app
