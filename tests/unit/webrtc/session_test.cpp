// The helper's pure pieces: chunk file names, the cache scan, ICE settings, the signalling URL, the
// loop's select, and the bounds on what peers can make a session hold.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../../src/webrtc/event_queue.hpp"
#include "core/error.hpp"
#include "test_dir.hpp"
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
    root_ = kvtest::fresh_temp_dir("kv-scan-");
    dir_ = root_ / "cache";
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
  }
  fs::path root_;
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
      // A host the stack cannot use leaves the relay out (the STUN entries stay).
      {{{"KEVANTOR_TURN_HOST", "h:99 x"}, {"KEVANTOR_TURN_USER", "u"}, {"KEVANTOR_TURN_PASS", "p"}},
       std::nullopt},
      {{{"KEVANTOR_TURN_HOST", "127.0.0.1"}, {"KEVANTOR_TURN_USER", "u"}, {"KEVANTOR_TURN_PASS", "p"}},
       Urls{"turn:127.0.0.1:3478?transport=tcp"}},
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

TEST(TurnHost, UsableHosts) {
  const std::pair<std::string, bool> cases[] = {
      {"turn.example.org", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"255.255.255.255", true},
      {"a-b.c_d.x1", true},
      {"1e100.net", true},
      {std::string(63, 'a') + ".org", true},
      {std::string(64, 'a') + ".org", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},  // 253 characters
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},
      {"", false},
      {"turn.example.org:3478", false},
      {"127.0.0.1:9", false},
      {"h x", false},
      {" h", false},
      {"user@h", false},
      {"h/p", false},
      {"h?transport=udp", false},
      {"h\nx", false},
      {"h\tx", false},
      {"[::1]", false},
      {"::1", false},
      {"h..x", false},
      {".h", false},
      {"h.", false},
      {"-h.org", false},
      {"h-.org", false},
      {"256.0.0.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.0004", false},
      {"10", false},
      {"\xc3\xa9.org", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(usable_turn_host(host), ok) << host;
}

TEST(SourceSelectTest, TakesTheFirstReadyFromTheStart) {
  using S = Source;
  struct Case {
    std::array<bool, kSourceCount> ready;  // frame, event, tick, announce, stop
    unsigned first;
    std::optional<Source> want;
    std::vector<Source> tried;
  };
  const Case cases[] = {
      {{true, true, true, true, true}, 0, S::frame, {S::frame}},
      {{true, true, true, true, true}, 3, S::announce, {S::announce}},
      {{true, false, false, false, false}, 2, S::frame, {S::tick, S::announce, S::stop, S::frame}},
      {{false, true, false, false, true}, 2, S::stop, {S::tick, S::announce, S::stop}},
      {{false, true, false, false, true}, 5 + 1, S::event, {S::event}},  // the start wraps around
      {{false, false, false, false, false},
       4,
       std::nullopt,
       {S::stop, S::frame, S::event, S::tick, S::announce}},
  };
  for (const Case& c : cases) {
    std::vector<Source> tried;
    auto got = take_first_ready(c.first, [&](Source s) {
      tried.push_back(s);
      return c.ready[static_cast<unsigned>(s)];
    });
    EXPECT_EQ(got, c.want) << c.first;
    EXPECT_EQ(tried, c.tried) << c.first;
  }
}

TEST(SourceSelectTest, NoSourceHasPriority) {
  // With every source ready all the time, each wins about a fifth of the polls; with only two
  // ready, each wins a good share (a fixed order would give one of them everything).
  SourceSelect select(12345);
  std::array<int, kSourceCount> wins{};
  const int n = 10000;
  for (int i = 0; i < n; ++i) ++wins[static_cast<unsigned>(*select.poll([](Source) { return true; }))];
  for (int w : wins) EXPECT_NEAR(w, n / 5, n / 20);
  std::array<int, kSourceCount> two{};
  for (int i = 0; i < n; ++i)
    ++two[static_cast<unsigned>(
        *select.poll([](Source s) { return s == Source::frame || s == Source::event; }))];
  EXPECT_GT(two[0], n / 10);
  EXPECT_GT(two[1], n / 10);
  EXPECT_EQ(two[0] + two[1], n);
}

TEST(Bounds, BurstWarningAtOnceThenEveryFewSeconds) {
  using C = BurstWarning::Clock;
  BurstWarning w(std::chrono::seconds(5));
  C::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_TRUE(w.idle(at(0)));
  EXPECT_EQ(w.drop(at(0)), 1u);     // a burst begins: warn at once
  EXPECT_EQ(w.drop(at(5)), 0u);     // silent, counted
  EXPECT_EQ(w.drop(at(4000)), 0u);  // still within the interval
  EXPECT_EQ(w.drop(at(5000)), 3u);  // the flood goes on: reported with its count every 5 s
  EXPECT_EQ(w.drop(at(5001)), 0u);
  EXPECT_FALSE(w.idle(at(5001)));
  EXPECT_EQ(w.flush(at(9000)), 0u);   // the tail waits for the interval ...
  EXPECT_EQ(w.flush(at(10000)), 1u);  // ... and is then reported without a further drop
  EXPECT_EQ(w.flush(at(20000)), 0u);
  EXPECT_TRUE(w.idle(at(20000)));
  EXPECT_EQ(w.drop(at(30000)), 1u);  // a new burst warns at once
}

TEST(Bounds, PendingIceByCountAndBytes) {
  auto cand = [](size_t n) { return rtc::IceCandidate{std::string(n, 'c'), "0", 0, std::nullopt}; };
  PendingIce q(3, 100);
  EXPECT_EQ(q.push("a", cand(10)), 0u);  // 1 + 10 + 1 bytes
  EXPECT_EQ(q.push("b", cand(10)), 0u);
  EXPECT_EQ(q.push("a", cand(10)), 0u);
  EXPECT_EQ(q.bytes(), 36u);
  EXPECT_EQ(q.push("c", cand(10)), 1u);  // count bound: the oldest (a) goes
  EXPECT_EQ(q.push("d", cand(80)), 2u);  // byte bound: 36 + 82 > 100, so b and a go
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.bytes(), 12u + 82u);
  EXPECT_EQ(q.push("e", cand(200)), 1u);  // larger than the whole bound: itself dropped
  EXPECT_EQ(q.size(), 2u);
  q.erase_peer("c");
  EXPECT_EQ(q.bytes(), 82u);
  auto all = q.take_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "d");
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
  // The session's own bounds: 300 candidates of 4 MiB leave at most the byte bound queued.
  PendingIce big;
  for (int i = 0; i < 300; ++i) big.push("p" + std::to_string(i), cand(4u << 20));
  for (int i = 0; i < 5000; ++i) big.push("p" + std::to_string(i), cand(100));
  EXPECT_LE(big.bytes(), kMaxPendingIceBytes);
  EXPECT_LE(big.size(), kMaxPendingIce);
}

TEST(Bounds, PeerRoomsByCountAndBytesOldestRecordFirst) {
  PeerRooms r(3, 40);
  EXPECT_EQ(r.record("a", "r1"), 0u);
  EXPECT_EQ(r.record("b", "r2"), 0u);
  EXPECT_EQ(r.record("c", ""), 0u);  // an empty room records nothing
  EXPECT_EQ(r.room_of("c"), "");
  EXPECT_EQ(r.record("c", "r3"), 0u);
  EXPECT_EQ(r.record("a", "r4"), 0u);  // a is the newest now
  EXPECT_EQ(r.record("d", "r5"), 1u);  // b was recorded longest ago
  EXPECT_EQ(r.room_of("b"), "");
  EXPECT_EQ(r.room_of("a"), "r4");
  EXPECT_EQ(r.bytes(), 9u);
  EXPECT_EQ(r.record("e", std::string(36, 'x')), 2u);  // count bound: c goes; 6 + 37 > 40: a goes too
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.room_of("d"), "r5");
  EXPECT_EQ(r.bytes(), 40u);
  EXPECT_EQ(r.record("f", std::string(40, 'x')), 1u);  // alone beyond the bound: not kept
  EXPECT_EQ(r.room_of("f"), "");
  r.erase("e");
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.bytes(), 3u);
  // 20,000 peers with 16 KiB rooms stay within the session's bounds.
  PeerRooms big;
  for (int i = 0; i < 20000; ++i) big.record("peer-" + std::to_string(i), std::string(16 << 10, 'r'));
  EXPECT_LE(big.bytes(), kMaxPeerRoomBytes);
  EXPECT_LE(big.size(), kMaxPeerRooms);
  EXPECT_EQ(big.room_of("peer-19999").size(), 16u << 10);
}

TEST(Bounds, AnnouncementsAtMostOncePerGap) {
  using C = AnnounceThrottle::Clock;
  AnnounceThrottle t(std::chrono::seconds(1));
  C::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_TRUE(t.request(at(0)));  // nothing announced yet: at once
  t.sent(at(0));
  EXPECT_FALSE(t.due());
  EXPECT_FALSE(t.request(at(100)));  // within the gap: held back ...
  EXPECT_FALSE(t.request(at(900)));  // ... once, however many changes come
  EXPECT_EQ(t.due(), at(1000));
  t.sent(at(1000));  // the held-back one went out with the state of then
  EXPECT_FALSE(t.due());
  EXPECT_TRUE(t.request(at(2500)));  // a change after a quiet second goes out at once
}

TEST(Bounds, EventQueueDropsTheOldestDataChannelTexts) {
  boost::asio::io_context io;
  auto q = std::make_shared<EventQueue>(io.get_executor(), 3, 10);
  auto text = [](std::string t) { return SessionEvent{SessionEvent::DcText{std::move(t), nullptr}}; };
  auto text_of = [](const std::optional<SessionEvent>& e) {
    return std::get<SessionEvent::DcText>(e->value).text;
  };
  EXPECT_TRUE(q->push(text("a")));
  EXPECT_TRUE(q->push(SessionEvent{SessionEvent::CacheUpdated{}}));
  EXPECT_TRUE(q->push(text("b")));
  EXPECT_TRUE(q->push(text("c")));
  EXPECT_TRUE(q->push(text("d")));  // count bound: "a" goes, the CacheUpdated stays
  EXPECT_EQ(q->dc_texts(), 3u);
  EXPECT_TRUE(q->push(text("eeeeeeee")));  // byte bound: 3 + 8 > 10, "b" goes (2 + 8 fits)
  EXPECT_EQ(q->dc_bytes(), 10u);
  EXPECT_TRUE(q->push(text(std::string(11, 'x'))));  // alone beyond the bound: itself dropped
  EXPECT_TRUE(q->push(SessionEvent{SessionEvent::LocalIce{"p", {}}}));
  EXPECT_TRUE(std::holds_alternative<SessionEvent::CacheUpdated>(q->try_pop()->value));
  EXPECT_EQ(text_of(q->try_pop()), "c");
  EXPECT_EQ(text_of(q->try_pop()), "d");
  EXPECT_EQ(text_of(q->try_pop()), "eeeeeeee");
  EXPECT_TRUE(std::holds_alternative<SessionEvent::LocalIce>(q->try_pop()->value));
  EXPECT_FALSE(q->try_pop());
  EXPECT_EQ(q->dc_texts(), 0u);
  EXPECT_EQ(q->dc_bytes(), 0u);
  q->close();
  EXPECT_FALSE(q->push(text("late")));
}

// Each page has its own share of the queue and the session a total: a page that floods loses its
// own oldest texts, never another page's, also when the total is reached (the page holding the most
// pays for it). Honest texts sent before and after the flood all stay, in their order.
TEST(Bounds, EventQueueSharesPerPage) {
  struct Case {
    size_t total_texts, total_bytes, page_texts, page_bytes;
    size_t floods;      // flooding pages, one after the other
    size_t flood;       // texts each flooding page sends
    size_t flood_size;  // bytes of each
    size_t flood_kept;  // texts of the (single) flooding page left
  };
  const Case cases[] = {
      // The session's total alone (the shares as large as it): 20,000 junk texts after 10 requests.
      {4096, 16u << 20, 16384, 8u << 20, 1, 20000, 1, 4096 - 20},
      // The page's share by count, then by bytes.
      {1000, 1u << 20, 30, 1u << 20, 1, 20000, 1, 30},
      {1000, 1000, 1000, 300, 1, 50, 100, 3},
      // Three floods at their shares fill the total (100): the largest pays, the honest page keeps all.
      {100, 1u << 20, 40, 1u << 20, 3, 500, 1, 0},
      // A text larger than a page's byte share is dropped itself.
      {1000, 10000, 1000, 500, 1, 5, 600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total_texts << "/" << c.total_bytes << " page "
                                    << c.page_texts << "/" << c.page_bytes << " floods " << c.floods);
    boost::asio::io_context io;
    auto q = std::make_shared<EventQueue>(io.get_executor(), c.total_texts, c.total_bytes, c.page_texts,
                                          c.page_bytes);
    auto text = [](std::string peer, std::string t) {
      return SessionEvent{SessionEvent::DcText{std::move(t), nullptr, std::move(peer)}};
    };
    for (int i = 0; i < 10; ++i) q->push(text("honest", "request-" + std::to_string(i)));
    for (size_t f = 0; f < c.floods; ++f)
      for (size_t i = 0; i < c.flood; ++i)
        q->push(text("flood-" + std::to_string(f), std::string(c.flood_size, 'j')));
    for (int i = 10; i < 20; ++i) q->push(text("honest", "request-" + std::to_string(i)));
    EXPECT_LE(q->dc_texts(), c.total_texts);
    EXPECT_LE(q->dc_bytes(), c.total_bytes);
    EXPECT_EQ(q->page_texts("honest"), 20u);
    if (c.floods > 1) {
      // The floods pay for each other until they hold about the same; together, what is left.
      size_t sum = 0, least = SIZE_MAX, most = 0;
      for (size_t f = 0; f < c.floods; ++f) {
        const size_t n = q->page_texts("flood-" + std::to_string(f));
        sum += n;
        least = std::min(least, n);
        most = std::max(most, n);
      }
      EXPECT_EQ(sum, c.total_texts - 20);
      EXPECT_LE(most, c.page_texts);
      EXPECT_LE(most - least, 1u);
    } else {
      EXPECT_EQ(q->page_texts("flood-0"), c.flood_kept);
    }
    std::vector<std::string> honest;
    while (auto e = q->try_pop()) {
      auto& t = std::get<SessionEvent::DcText>(e->value);
      if (t.peer_id == "honest") honest.push_back(t.text);
    }
    ASSERT_EQ(honest.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(honest[i], "request-" + std::to_string(i));
    EXPECT_EQ(q->dc_texts(), 0u);
    EXPECT_EQ(q->dc_bytes(), 0u);
  }
}

// Warnings about one page's messages: the first few as they come, then one every few seconds with
// the count left out before it; the count left when the page stops is flushed; pages and kinds
// are counted apart.
TEST(Bounds, WarnLimiterPerPageAndKind) {
  using C = WarnLimiter::Clock;
  WarnLimiter w;
  C::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  uint64_t left = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.admit("p", "junk", at(i), left));
    EXPECT_EQ(left, 0u);
  }
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(w.admit("p", "junk", at(10 + i), left));
  EXPECT_TRUE(w.admit("q", "junk", at(200), left)) << "another page";
  EXPECT_TRUE(w.admit("p", "base64", at(200), left)) << "another kind";
  EXPECT_TRUE(w.flush(at(4000)).empty());
  EXPECT_TRUE(w.admit("p", "junk", at(5002), left));  // 5 s after the last one written
  EXPECT_EQ(left, 100u);
  EXPECT_FALSE(w.admit("p", "junk", at(6000), left));
  auto due = w.flush(at(10002));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].page, "p");
  EXPECT_EQ(due[0].kind, "junk");
  EXPECT_EQ(due[0].suppressed, 1u);
  EXPECT_TRUE(w.flush(at(20000)).empty());
  w.flush(at(200000));  // a minute quiet: forgotten, the next ones are the first few again
  EXPECT_EQ(w.size(), 0u);
  EXPECT_TRUE(w.admit("p", "junk", at(200001), left));
  EXPECT_TRUE(w.admit("p", "junk", at(200002), left));
}

}  // namespace
}  // namespace kv::webrtc
