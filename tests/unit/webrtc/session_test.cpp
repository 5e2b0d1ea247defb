// The helper's pure pieces: chunk file names, the cache scan, ICE settings and the signalling URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/error.hpp"
#include "webrtc/session.hpp"

namespace kv::webrtc {
namespace {

namespace fs = std::filesystem;

TEST(ChunkFileName, Table) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"3.part", 3},
      {"+3.part", 3},
      {"003.part", 3},
      {"000000.part", 0},
      {"18446744073709551615.part", UINT64_MAX},
      {"18446744073709551616.part", std::nullopt},
      {"99999999999999999999.part", std::nullopt},
      {"-3.part", std::nullopt},
      {"3.PART", std::nullopt},
      {".part", std::nullopt},
      {"+.part", std::nullopt},
      {"++3.part", std::nullopt},
      {"3.part.tmp", std::nullopt},
      {" 3.part", std::nullopt},
      {"3a.part", std::nullopt},
      {".000001.part.123-9.tmp", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_chunk_file_name(name), want) << name;
}

class CacheScan : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-scan-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
  }
  fs::path dir_;
};

TEST_F(CacheScan, MissingCacheIsEmpty) {
  EXPECT_TRUE(scan_cached_chunks(app::ChunkCache(dir_)).empty());
}

TEST_F(CacheScan, NamesOnlyDuplicatesKeptLinksFollowed) {
  touch(dir_ / "R1" / "000007.part");
  touch(dir_ / "R1" / "7.part");
  touch(dir_ / "R1" / "000002.part");
  fs::create_directories(dir_ / "R1" / "000005.part");  // a directory: only the name counts
  touch(dir_ / "R1" / ".000009.part.1-2.tmp");
  touch(dir_ / "notes" / "notes.txt");
  touch(dir_ / "notes" / "1.tmp");
  touch(dir_ / "000001.part");  // directly in the cache: not a release
  fs::create_directories(dir_ / "elsewhere");
  touch(dir_ / "elsewhere" / "4.part");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "R2");
  CachedChunks got = scan_cached_chunks(app::ChunkCache(dir_));
  CachedChunks want{{"R1", {2, 5, 7, 7}}, {"R2", {4}}, {"elsewhere", {4}}};
  EXPECT_EQ(got, want);
}

struct EnvGuard {
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* n :
         {"KEVANTOR_TURN_HOST", "KEVANTOR_TURN_USER", "KEVANTOR_TURN_PASS", "KEVANTOR_TURN_UDP"})
      ::unsetenv(n);
    for (auto [n, v] : vars) ::setenv(n, v, 1);
  }
  ~EnvGuard() {
    for (const char* n :
         {"KEVANTOR_TURN_HOST", "KEVANTOR_TURN_USER", "KEVANTOR_TURN_PASS", "KEVANTOR_TURN_UDP"})
      ::unsetenv(n);
  }
};

TEST(IceConfig, TurnEntryFromTheEnvironment) {
  using Urls = std::vector<std::string>;
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::optional<Urls> turn;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"KEVANTOR_TURN_HOST", "t"}, {"KEVANTOR_TURN_USER", ""}, {"KEVANTOR_TURN_PASS", "p"}}, std::nullopt},
      {{{"KEVANTOR_TURN_HOST", "t"}, {"KEVANTOR_TURN_PASS", "p"}}, std::nullopt},
      {{{"KEVANTOR_TURN_HOST", "t"}, {"KEVANTOR_TURN_USER", "u"}, {"KEVANTOR_TURN_PASS", "p"}},
       Urls{"turn:t:3478?transport=tcp"}},
      {{{"KEVANTOR_TURN_HOST", "t"},
        {"KEVANTOR_TURN_USER", "u"},
        {"KEVANTOR_TURN_PASS", "p"},
        {"KEVANTOR_TURN_UDP", "1"}},
       Urls{"turn:t:3478?transport=udp", "turn:t:3478?transport=tcp"}},
      {{{"KEVANTOR_TURN_HOST", "t"},
        {"KEVANTOR_TURN_USER", "u"},
        {"KEVANTOR_TURN_PASS", "p"},
        {"KEVANTOR_TURN_UDP", "true"}},
       Urls{"turn:t:3478?transport=tcp"}},
      {{{"KEVANTOR_TURN_HOST", "t"},
        {"KEVANTOR_TURN_USER", "u"},
        {"KEVANTOR_TURN_PASS", "p"},
        {"KEVANTOR_TURN_UDP", " 1"}},
       Urls{"turn:t:3478?transport=tcp"}},
      {{{"KEVANTOR_TURN_HOST", "h:99 x"}, {"KEVANTOR_TURN_USER", "u"}, {"KEVANTOR_TURN_PASS", "p"}},
       Urls{"turn:h:99 x:3478?transport=tcp"}},
      {{{"KEVANTOR_TURN_HOST", "\xff"}, {"KEVANTOR_TURN_USER", "u"}, {"KEVANTOR_TURN_PASS", "p"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EnvGuard env(c.env);
    rtc::Configuration config = build_ice_config();
    ASSERT_GE(config.ice_servers.size(), 2u);
    EXPECT_TRUE(config.ice_servers[0].urls.at(0).ends_with(":19302"));
    EXPECT_TRUE(config.ice_servers[1].urls.at(0).ends_with(":3478"));
    EXPECT_EQ(config.ice_transport_policy, rtc::IceTransportPolicy::all);
    if (!c.turn) {
      EXPECT_EQ(config.ice_servers.size(), 2u);
      continue;
    }
    ASSERT_EQ(config.ice_servers.size(), 3u);
    EXPECT_EQ(config.ice_servers[2].urls, *c.turn);
    EXPECT_EQ(config.ice_servers[2].username, "u");
    EXPECT_EQ(config.ice_servers[2].credential, "p");
  }
}

TEST(SignalUrl, CheckEncodeAndBuild) {
  for (const char* ok : {"ws://x", "wss://x", "ws://", "wss://"}) EXPECT_NO_THROW(check_signal_url(ok)) << ok;
  for (const char* bad : {"WS://x", "tcp://x", "ws:/x", ""}) {
    try {
      check_signal_url(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "信令地址必须是 ws:// 或 wss://");
    }
  }
  EXPECT_EQ(url_encode("a b+c/\xc3\xa9"), "a%20b%2Bc%2F%C3%A9");
  EXPECT_EQ(url_encode("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(session_url("ws://h/p??", "r", "d", "helper"), "ws://h/p?room=r&device=d&role=helper");
  EXPECT_EQ(session_url("ws://h/p?x=1", "a&b", "d@1", "x=y"),
            "ws://h/p?x=1?room=a%26b&device=d%401&role=x%3Dy");
}

}  // namespace
}  // namespace kv::webrtc
