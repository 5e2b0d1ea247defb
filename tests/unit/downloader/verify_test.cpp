#include "downloader/verify.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "appdata/chunk_cache.hpp"
#include "core/error.hpp"
#include "core/temp_file.hpp"
#include "test_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kv::tracker::ChunkMeta;
using kv::tracker::Manifest;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads_);
    fs::create_directories(cache_.dir());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A manifest for the given chunks (index order as given); the chunk files are written to the cache.
  Manifest make(const std::vector<std::pair<uint64_t, Bytes>>& chunks, bool write = true) {
    Manifest m;
    m.release_id = "rel/1";
    m.app = "My App";
    m.version = "1.0/beta";
    Bytes all;
    auto sorted = chunks;
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [i, b] : sorted) all.insert(all.end(), b.begin(), b.end());
    for (auto& [i, b] : chunks) {
      m.chunks.push_back(ChunkMeta{i, b.size(), kv::dl::sha256_hex(b)});
      if (write) put(m.release_id, i, b);
    }
    m.total_size = all.size();
    m.bundle_sha256 = kv::dl::sha256_hex(all);
    return m;
  }
  void put(const std::string& rel, uint64_t index, const Bytes& b) {
    kv::dl::ensure_release_cache_dir(cache_, rel);
    std::ofstream(cache_.chunk_cache_path(rel, index), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string error_of(const Manifest& m) {
    try {
      kv::dl::finish_download(cache_, downloads_, m);
    } catch (const kv::Error& e) {
      return e.one_line();
    }
    return "<no error>";
  }
  size_t files_in_downloads() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(downloads_)) ++n;
    return n;
  }
  fs::path dir_ = kvtest::fresh_temp_dir("kv-verify-");
  kv::app::ChunkCache cache_{dir_ / "cache"};
  fs::path downloads_ = dir_ / "downloads";
};

TEST(Digest, Sha256HexAndComparison) {
  EXPECT_EQ(kv::dl::sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(kv::dl::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(kv::dl::digest_equal("ab", "ab"));
  EXPECT_FALSE(kv::dl::digest_equal("ab", "AB"));
  EXPECT_FALSE(kv::dl::digest_equal("ab", "abc"));
}

TEST(Extension, LeadingBytesRulesInOrder) {
  struct Case {
    Bytes head;
    std::string ext;
  };
  const Case cases[] = {
      {{}, "bin"},
      {{0x4D}, "bin"},
      {{0x4D, 0x5A}, "exe"},
      {{0x4D, 0x5A, 0x7F, 0x45}, "exe"},
      {{0x1F, 0x8B}, "gz"},
      {{0x1F, 0x8B, 0x00}, "gz"},
      {{0x50, 0x4B, 0x03}, "bin"},
      {{0x7F, 0x45, 0x4C, 0x46}, ""},
      {{0xCF, 0xFA, 0xED, 0xFE}, "dmg"},
      {{0xFE, 0xED, 0xFA, 0xCF}, "dmg"},
      {{0x50, 0x4B, 0x03, 0x04}, "zip"},
      {{0x1F, 0x8B, 0x08, 0x00}, "gz"},
      {{0x00, 0x01, 0x02, 0x03}, "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::dl::bundle_extension(c.head, c.head.size()), c.ext);
}

TEST_F(Release, WritesTheVerifiedBundleUnderItsSanitisedName) {
  auto m = make({{0, bytes_of("PK\x03\x04hello ")}, {1, bytes_of("world")}});
  auto path = kv::dl::finish_download(cache_, downloads_, m);
  EXPECT_EQ(path, downloads_ / "My_App-1.0_beta.zip");
  EXPECT_EQ(read_all(path), std::string("PK\x03\x04hello world"));
  EXPECT_EQ(files_in_downloads(), 1u);
  EXPECT_EQ(kv::dl::collect_cached_indices(cache_, m), (std::vector<uint64_t>{0, 1}));
}

TEST_F(Release, ManyChunksOfMixedSizesKeepTheirOrder) {
  // More chunks than the output stage has buffers, in sizes that grow and shrink.
  std::vector<std::pair<uint64_t, Bytes>> chunks;
  std::string whole;
  for (uint64_t i = 0; i < 40; ++i) {
    Bytes b((i * 7919) % 70000 + (i % 3 == 0 ? 0 : 1));
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
    whole.append(b.begin(), b.end());
    chunks.emplace_back(i, std::move(b));
  }
  auto m = make(chunks);
  EXPECT_EQ(read_all(kv::dl::finish_download(cache_, downloads_, m)), whole);
}

TEST_F(Release, EmptyAndElfBundles) {
  auto empty = make({});
  EXPECT_EQ(kv::dl::finish_download(cache_, downloads_, empty).filename(), "My_App-1.0_beta.bin");
  auto elf = make({{0, bytes_of("\x7f")}, {1, bytes_of("ELF...")}});
  auto path = kv::dl::finish_download(cache_, downloads_, elf);
  EXPECT_EQ(path.filename(), "My_App-1.0_beta");
  EXPECT_EQ(read_all(path),
            "\x7f"
            "ELF...");
}

TEST_F(Release, OutOfOrderManifestIsAssembledInIndexOrder) {
  auto m = make({{2, bytes_of("c")}, {0, bytes_of("MZ")}, {1, bytes_of("b")}});
  auto path = kv::dl::finish_download(cache_, downloads_, m);
  EXPECT_EQ(read_all(path), "MZbc");
  EXPECT_EQ(path.extension(), ".exe");
}

TEST_F(Release, RefusalsLeaveNoPartialFileAndKeepAnEarlierGoodOne) {
  auto good = make({{0, bytes_of("aaaa")}, {1, bytes_of("bbbb")}, {2, bytes_of("cccc")}});
  auto path = kv::dl::finish_download(cache_, downloads_, good);
  ASSERT_EQ(read_all(path), "aaaabbbbcccc");

  // A chunk missing from the cache; one a byte too long; the bundle digest not matching.
  auto missing = good;
  fs::remove(cache_.chunk_cache_path(good.release_id, 1));
  EXPECT_EQ(error_of(missing), "分片 1 缺失或校验不通过");
  EXPECT_EQ(kv::dl::collect_cached_indices(cache_, good), (std::vector<uint64_t>{0, 2}));
  put(good.release_id, 1, bytes_of("bbbbX"));
  EXPECT_EQ(error_of(good), "分片 1 缺失或校验不通过");
  put(good.release_id, 1, bytes_of("bbbb"));
  auto wrong_bundle = good;
  wrong_bundle.bundle_sha256 = std::string(64, '0');
  EXPECT_EQ(error_of(wrong_bundle), "整包验签失败，下载结果被拒绝: 整包 SHA256 不符: 期望 " +
                                        std::string(64, '0') + " 实得 " + good.bundle_sha256);
  auto upper = good;
  for (auto& c : upper.chunks)
    for (auto& ch : c.sha256) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(error_of(upper), "分片 0 缺失或校验不通过");
  // An empty chunk whose file is not empty.
  auto with_empty = make({{0, bytes_of("aaaa")}, {1, bytes_of("")}});
  put(with_empty.release_id, 1, bytes_of("x"));
  EXPECT_EQ(error_of(with_empty), "分片 1 缺失或校验不通过");

  EXPECT_EQ(read_all(path), "aaaabbbbcccc");
  EXPECT_EQ(files_in_downloads(), 1u);
}

TEST_F(Release, DuplicateIndexIsCheckedAgainstItsFirstEntry) {
  auto m = make({{0, bytes_of("ab")}, {1, bytes_of("cd")}});
  m.chunks.push_back(m.chunks[1]);
  m.chunks.back().size = 2;
  // Both copies of index 1 read and verify; the bundle is then ab + cd + cd, whose digest differs.
  auto err = error_of(m);
  EXPECT_EQ(err.rfind("整包验签失败，下载结果被拒绝: 整包 SHA256 不符", 0), 0u) << err;
  EXPECT_EQ(files_in_downloads(), 0u);
}

// A pid that no process has now: a child that has ended and been reaped.
std::string dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return std::to_string(child);
}

// No name a finished bundle takes can be read as a temporary's, whatever the app and version say:
// a name that would begin with "." (as every temporary's does) begins with "_". So the next
// output's sweep of downloads/ (and gc's, which is the same) never takes a finished file, even one
// whose name copies a temporary's form with a writer that is gone. Other names are as they were.
TEST_F(Release, NoFinishedNameCanBeTakenForATemporary) {
  const std::string dead = dead_pid();
  const std::string elf =
      "\x7f"
      "ELF.";
  const std::string zip = "PK\x03\x04.";
  struct Row {
    std::string app, version, bundle, name;
  };
  const std::vector<Row> rows = {
      // The forms of temporaries, older and current, of a writer that is gone.
      {".download", dead + "-7.tmp", elf, "_download-" + dead + "-7.tmp"},
      {".download", dead + "-1-7.tmp", elf, "_download-" + dead + "-1-7.tmp"},
      {".download~" + dead + "-1", "7.tmp", elf, "_download_" + dead + "-1-7.tmp"},
      {".000006.part." + dead, "7.tmp", elf, "_000006.part." + dead + "-7.tmp"},
      {".config.json." + dead, "7.tmp", elf, "_config.json." + dead + "-7.tmp"},
      {"..a", "1.0", zip, "_.a-1.0.zip"},
      // Unchanged: no leading ".".
      {"My App", "1.0/beta", zip, "My_App-1.0_beta.zip"},
      {".", "1", zip, "_-1.zip"},
      {"", ".hidden", elf, "-.hidden"},
      {"a", "..", elf, "a-__"},
  };
  int n = 0;
  for (const Row& r : rows) {
    Manifest m = make({{0, bytes_of(r.bundle)}});
    m.release_id = "rel-" + std::to_string(n++);
    put(m.release_id, 0, bytes_of(r.bundle));
    m.app = r.app;
    m.version = r.version;
    EXPECT_EQ(kv::dl::finish_download(cache_, downloads_, m).filename(), r.name) << r.app << " " << r.version;
    EXPECT_FALSE(kv::parse_temp_name(r.name).has_value()) << r.name;
  }
  // The next output sweeps downloads/ first: every finished file stays.
  kv::dl::finish_download(cache_, downloads_, make({{0, bytes_of("last")}}));
  for (const Row& r : rows) EXPECT_EQ(read_all(downloads_ / r.name), r.bundle) << r.name;
}

TEST(Assemble, InMemoryChecksInOrder) {
  Manifest m;
  m.chunks = {ChunkMeta{0, 1, kv::dl::sha256_hex(bytes_of("a"))},
              ChunkMeta{1, 1, kv::dl::sha256_hex(bytes_of("b"))}};
  m.bundle_sha256 = kv::dl::sha256_hex(bytes_of("ab"));
  auto err = [&](std::vector<std::pair<uint64_t, Bytes>> pairs) {
    try {
      kv::dl::assemble_bundle(m, pairs);
    } catch (const kv::Error& e) {
      return e.one_line();
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(kv::dl::assemble_bundle(m, {{1, bytes_of("b")}, {0, bytes_of("a")}}), bytes_of("ab"));
  EXPECT_EQ(err({{0, bytes_of("a")}}), "分片数量不符: 期望 2 实得 1");
  EXPECT_EQ(err({{0, bytes_of("a")}, {5, bytes_of("b")}}), "manifest 缺少分片 5");
  EXPECT_EQ(err({{0, bytes_of("a")}, {1, bytes_of("bb")}}), "分片 1 长度不符: 期望 1 实得 2");
  EXPECT_EQ(err({{0, bytes_of("a")}, {1, bytes_of("c")}}), "分片 1 SHA256 不符（可能被投毒）");
}

}  // namespace
