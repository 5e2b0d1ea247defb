// Temporary files in the data directory: what each writer leaves while it writes, and the sweeps
// that take a dead writer's leftovers from the downloads, the cache and the data directory itself.
#include "appdata/download_temp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "appdata/chunk_cache.hpp"
#include "appdata/paths.hpp"
#include "appdata/secret_file.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"
#include "test_dir.hpp"
#include "unit/core/processes.hpp"

namespace kv::app {
namespace {

// A live writer of temporaries: a process that is not this one.
class OtherProcess {
 public:
  // The name of a temporary this process would be writing for `target`.
  std::string temp(const std::string& target) const {
    return "." + target + "~" + std::to_string(proc_.pid()) + "-" +
           std::to_string(os::process_start_time(proc_.pid()).value_or(0)) + "-3.tmp";
  }

 private:
  test::OtherProcess proc_;
};

std::string dead_pid() {
  return std::to_string(test::dead_pid());
}

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = kvtest::fresh_temp_dir("kv-temps-");
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  static void write(const fs::path& p, size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path tmp_;
};

// No temporary, of any writer, is ever listed as a chunk file or could be a finished bundle (whose
// name is made of sanitised parts only); and what lies in downloads/ is a bundle temporary only in
// a bundle's forms.
TEST_F(TempFiles, NamesAreNeitherChunkFilesNorFinishedBundles) {
  for (const std::string target : {"download", "000006.part", "config.json", "identity.proto"}) {
    const std::string name = temp_file_name(target, UINT64_MAX);
    EXPECT_FALSE(ChunkCache::chunk_index_of(name).has_value()) << name;
    EXPECT_NE(sanitize_file_name(name), name) << name;
  }
  const std::string dead = dead_pid();
  struct Row {
    std::string name;
    bool bundle, chunk, data;
  };
  const std::vector<Row> rows = {
      {download_temp_name(5), true, false, false},
      {".000006.part~" + dead + "-1-2.tmp", false, true, false},
      {".config.json." + dead + "-2.tmp", false, false, true},
      {".identity.proto~" + dead + "-1-2.tmp", false, false, true},
      // An ELF bundle may bear any sanitised name: one that reads like an older chunk or config
      // temporary is still no bundle temporary.
      {".000006.part." + dead + "-2.tmp", false, true, false},
      {".download." + dead + "-2.tmp", false, false, false},
      {".notes.txt~" + dead + "-1-2.tmp", false, false, false},
  };
  // The older bundle form is a finished bundle's name (an ELF bundle of the app ".download" in an
  // earlier version): no temporary of any kind.
  for (const std::string& old : {".download-" + dead + "-12345678901234567890.tmp",
                                 ".download-" + dead + "-1-12345678901234567890.tmp"}) {
    EXPECT_FALSE(parse_temp_name(old).has_value()) << old;
    EXPECT_FALSE(is_download_temp(old)) << old;
  }
  for (const Row& r : rows) {
    const auto t = parse_temp_name(r.name);
    ASSERT_TRUE(t.has_value()) << r.name;
    EXPECT_EQ(is_bundle_temp(*t), r.bundle) << r.name;
    EXPECT_EQ(is_download_temp(r.name), r.bundle) << r.name;
    EXPECT_EQ(is_chunk_temp(*t), r.chunk) << r.name;
    EXPECT_EQ(is_data_file_temp(*t), r.data) << r.name;
  }
}

// A write-back killed mid-write leaves a chunk-sized temporary in its release directory; the sweep
// takes it and every other dead writer's chunk temporary, never a live writer's, nothing that is not
// a chunk temporary, and nothing behind a link out of the cache.
TEST_F(TempFiles, CacheSweepTakesDeadWritersChunkTemporaries) {
  OtherProcess other;
  const std::string dead = dead_pid();
  const ChunkCache cache(tmp_ / "cache");
  const std::vector<fs::path> stale = {
      cache.release_dir("R1") / (".000006.part~" + dead + "-1-2.tmp"),
      cache.release_dir("R1") / (".000007.part." + dead + "-2.tmp"),
      cache.release_dir("R2") / (".1234567.part~" + dead + "-0-18446744073709551615.tmp"),
  };
  const std::vector<fs::path> kept = {
      cache.release_dir("R1") / other.temp("000008.part"),
      cache.release_dir("R1") / temp_file_name("000009.part", 1),
      cache.release_dir("R1") / "000006.part",
      cache.release_dir("R1") / (".download~" + dead + "-1-2.tmp"),
      cache.dir() / (".000006.part~" + dead + "-1-2.tmp"),  // beside the release directories
      tmp_ / "outside" / (".000006.part~" + dead + "-1-2.tmp"),
  };
  write(stale[0], 3000);
  write(stale[1], 200);
  write(stale[2], 10);
  for (const fs::path& p : kept) write(p, 1);
  fs::create_directory_symlink(tmp_ / "outside", cache.dir() / "linked");

  const TempSweep sweep = remove_stale_cache_temps(cache);
  EXPECT_EQ(sweep.files, 3u);
  EXPECT_EQ(sweep.bytes, 3210u);
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(cache.list_indices(CachedRelease{cache.release_dir("R1"), "R1"}), std::vector<uint64_t>{6});

  EXPECT_EQ(remove_stale_cache_temps(ChunkCache(tmp_ / "none")).files, 0u);
}

// The next writer of config.json or identity.proto takes what a killed one left beside them.
TEST_F(TempFiles, SecretWriterTakesDeadWritersTemporaries) {
  OtherProcess other;
  const std::string dead = dead_pid();
  const std::vector<std::string> stale = {".config.json." + dead + "-2.tmp",
                                          ".config.json~" + dead + "-1-2.tmp",
                                          ".identity.proto." + dead + "-12345678901234567890.tmp"};
  const std::vector<std::string> kept = {other.temp("config.json"), ".state.db." + dead + "-2.tmp",
                                         "state.db"};
  for (const auto& n : stale) write(tmp_ / n, 10);
  for (const auto& n : kept) write(tmp_ / n, 10);

  write_secret_file(tmp_ / "config.json", "{}");
  std::vector<std::string> want = kept;
  want.push_back("config.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(tmp_), want);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // gc's sweep of the data directory is the same rule.
  write(tmp_ / stale[2], 10);
  EXPECT_EQ(remove_stale_data_dir_temps(tmp_).bytes, 10u);
  EXPECT_EQ(names_in(tmp_), want);
}

// A chunk write leaves nothing beside the file, whether it succeeds or fails at the rename.
TEST_F(TempFiles, ChunkWriteLeavesNoTemporary) {
  const ChunkCache cache(tmp_ / "cache");
  cache.ensure_release_dir("R");
  const std::vector<uint8_t> bytes(100, 7);
  cache.write_chunk("R", 1, bytes);
  cache.write_chunk("R", 1, bytes);
  EXPECT_EQ(names_in(cache.release_dir("R")), std::vector<std::string>{"000001.part"});
  // A non-empty directory under the final name: the rename fails, the temporary goes.
  write(cache.chunk_cache_path("R", 2) / "x", 1);
  EXPECT_THROW(cache.write_chunk("R", 2, bytes), Error);
  EXPECT_EQ(names_in(cache.release_dir("R")), (std::vector<std::string>{"000001.part", "000002.part"}));
}

}  // namespace
}  // namespace kv::app
