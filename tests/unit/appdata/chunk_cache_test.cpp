// The chunk cache: names, raw and verified reads, atomic writes, listings. Each test has a cache of
// its own; nothing here reads the environment.
#include "appdata/chunk_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "test_dir.hpp"
#include "test_scale.hpp"

namespace kv::app {
namespace {

using Bytes = std::vector<uint8_t>;

class ChunkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = kvtest::fresh_temp_dir("kv-cache-");
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path tmp_;
};

TEST_F(ChunkCacheTest, ChunkCacheNames) {
  const fs::path cache = fs::path("d") / "cache";
  const ChunkCache c(cache);
  EXPECT_EQ(c.chunk_cache_path("r/1", 7), cache / "r_1" / "000007.part");
  EXPECT_EQ(c.chunk_cache_path("R", 0), cache / "R" / "000000.part");
  EXPECT_EQ(c.chunk_cache_path("R", 999999), cache / "R" / "999999.part");
  EXPECT_EQ(c.chunk_cache_path("R", 1000000), cache / "R" / "1000000.part");
  EXPECT_EQ(c.chunk_cache_path("R", UINT64_MAX), cache / "R" / "18446744073709551615.part");
  EXPECT_EQ(c.chunk_cache_path("..", 1), cache / "__" / "000001.part");
  // No release name: the chunk file lies in the cache directory itself.
  EXPECT_EQ(c.chunk_cache_path("", 7).lexically_normal(), cache / "000007.part");
  EXPECT_EQ(ChunkCache::release_dir_name("版本 1.0"), "___1.0");

  // File names back to indices: what a listing counts.
  EXPECT_EQ(ChunkCache::chunk_index_of("000042.part"), 42u);
  EXPECT_EQ(ChunkCache::chunk_index_of("1234567.part"), 1234567u);
  EXPECT_EQ(ChunkCache::chunk_index_of("+7.part"), 7u);
  EXPECT_EQ(ChunkCache::chunk_index_of("7.part"), 7u);  // six characters in all are enough
  for (std::string_view bad : {"x00001.part", "000001.part.123-4.tmp", ".000001.part.1-2.tmp", "000001.prt",
                               "18446744073709551616.part", "++0001.part"})
    EXPECT_FALSE(ChunkCache::chunk_index_of(bad).has_value()) << bad;
}

TEST_F(ChunkCacheTest, ReadCachedChunkReturnsTheFileOrNothing) {
  const ChunkCache c(tmp_ / "cache");
  EXPECT_FALSE(c.read_cached_chunk("R", 0).has_value());

  write(c.chunk_cache_path("R", 1), "");
  auto empty = c.read_cached_chunk("R", 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  std::string big(200 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write(c.chunk_cache_path("版 1", 2), big);
  auto got = c.read_cached_chunk("版 1", 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), big);

  fs::create_directories(c.chunk_cache_path("R", 3));
  EXPECT_FALSE(c.read_cached_chunk("R", 3).has_value());
}

// What peers and web pages are served raw: regular files (through links too) up to the largest
// chunk a response can carry. A FIFO or a device in a chunk's place is refused without waiting
// for it or reading it (a FIFO's open would wait for a writer for ever, /dev/zero never ends).
TEST_F(ChunkCacheTest, RawReadsServeOnlyRegularFilesUpToTheResponseCap) {
  const ChunkCache c(tmp_ / "cache");
  const uint64_t cap = ChunkCache::kMaxServedChunkBytes;
  write(c.chunk_cache_path("R", 0), std::string(cap, 'a'));
  write(c.chunk_cache_path("R", 1), std::string(cap + 1, 'b'));
  write(tmp_ / "elsewhere", "linked");
  fs::create_symlink(tmp_ / "elsewhere", c.chunk_cache_path("R", 2));
  const auto fifo = c.chunk_cache_path("R", 3);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", c.chunk_cache_path("R", 4));
  fs::create_symlink("/dev/zero", c.chunk_cache_path("R", 5));

  EXPECT_EQ(c.read_cached_chunk("R", 0).value_or(Bytes{}).size(), cap);
  EXPECT_FALSE(c.read_cached_chunk("R", 1).has_value());
  EXPECT_EQ(c.read_cached_chunk("R", 2), bytes_of("linked"));

  // Off the test's thread, so that a read that waits fails the test instead of hanging it; a
  // writer opened at the end releases such a read.
  auto refused = std::async(std::launch::async, [&] {
    bool any = false;
    for (uint64_t i : {3, 4, 5}) {
      Bytes out(64, 0xEE);
      const bool ok = c.read_cached_chunk_into("R", i, out);
      EXPECT_FALSE(ok) << "chunk " << i;
      EXPECT_TRUE(out.empty()) << "chunk " << i;
      any |= ok;
    }
    return any;
  });
  if (refused.wait_for(kvtest::scaled(std::chrono::seconds(5))) != std::future_status::ready) {
    ADD_FAILURE() << "a raw read waits on a FIFO";
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  EXPECT_FALSE(refused.get());
}

TEST_F(ChunkCacheTest, VerifiedReadChecksLengthThenDigest) {
  const ChunkCache c(tmp_ / "cache");
  const std::string digest = sha256_hex(bytes_of("abcd"));
  write(c.chunk_cache_path("R", 0), "abcd");
  write(c.chunk_cache_path("R", 1), "abcdX");  // right first bytes, one too many
  write(c.chunk_cache_path("R", 2), "abce");
  EXPECT_EQ(c.read_verified("R", 0, 4, digest), bytes_of("abcd"));
  EXPECT_FALSE(c.read_verified("R", 1, 4, digest).has_value());
  EXPECT_FALSE(c.read_verified("R", 2, 4, digest).has_value());
  EXPECT_FALSE(c.read_verified("R", 0, 3, digest).has_value());
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_FALSE(c.read_verified("R", 0, 4, upper).has_value());
  EXPECT_FALSE(c.read_verified("R", 9, 4, digest).has_value());  // never written
}

TEST_F(ChunkCacheTest, WritesReplaceWholeFilesAndLeaveNoTemporaries) {
  const ChunkCache c(tmp_ / "cache");
  c.ensure_release_dir("r/1");
  c.ensure_release_dir("r/1");  // an existing directory is fine
  c.write_chunk("r/1", 3, bytes_of("a longer first version"));
  c.write_chunk("r/1", 3, bytes_of("short"));
  c.write_chunk("r/1", 4, {});
  EXPECT_EQ(c.read_cached_chunk("r/1", 3), bytes_of("short"));
  EXPECT_EQ(c.read_cached_chunk("r/1", 4), Bytes{});
  EXPECT_EQ(names_in(c.release_dir("r/1")), (std::vector<std::string>{"000003.part", "000004.part"}));

  // A failed write is the file-system error, and leaves no temporary file behind.
  fs::create_directories(c.chunk_cache_path("r/1", 5));
  try {
    c.write_chunk("r/1", 5, bytes_of("x"));
    ADD_FAILURE() << "wrote over a directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.one_line(), "Is a directory (os error 21)");
  }
  EXPECT_EQ(names_in(c.release_dir("r/1")),
            (std::vector<std::string>{"000003.part", "000004.part", "000005.part"}));
  try {
    c.write_chunk("missing", 0, bytes_of("x"));
    ADD_FAILURE() << "wrote without a release directory";
  } catch (const Error& e) {
    EXPECT_EQ(e.one_line(), "No such file or directory (os error 2)");
  }
}

TEST_F(ChunkCacheTest, ListsReleaseDirectoriesAndTheirChunkFiles) {
  EXPECT_TRUE(ChunkCache(tmp_ / "none").list_releases().empty());
  write(tmp_ / "file", "x");
  EXPECT_TRUE(ChunkCache(tmp_ / "file").list_releases().empty());

  const ChunkCache c(tmp_ / "cache");
  write(c.chunk_cache_path("A", 0), "a");
  write(c.chunk_cache_path("A", 12), "b");
  write(c.release_dir("A") / ".000001.part.77-1.tmp", "cut");  // a crashed write's leftover
  write(c.release_dir("A") / "notes.txt", "");
  write(c.dir() / "stray.part", "");  // a file beside the release directories
  fs::create_directories(c.release_dir("B"));
  fs::create_directory_symlink(c.release_dir("B"), c.dir() / "L");
  const std::string bad_name = "bad\xff";
  fs::create_directories(c.dir() / bad_name);

  auto releases = c.list_releases();
  std::vector<std::string> names;
  for (const auto& r : releases) names.push_back(r.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "L", "bad\xEF\xBF\xBD"}));
  for (const auto& r : releases) {
    auto indices = c.list_indices(r);
    std::sort(indices.begin(), indices.end());
    const std::vector<uint64_t> want = r.name == "A" ? std::vector<uint64_t>{0, 12} : std::vector<uint64_t>{};
    EXPECT_EQ(indices, want) << r.name;
  }

  // A cache that exists but cannot be listed is an error (gc reports it); root may list anything.
  if (::geteuid() != 0) {
    fs::permissions(c.dir(), fs::perms::none);
    EXPECT_THROW(c.list_releases(), Error);
    fs::permissions(c.dir(), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace kv::app
