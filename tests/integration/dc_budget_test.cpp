// What one page may make the data-channel handler spend, per page: write-back bytes and new release
// directories, the cache disk's free-space reserve, warnings about junk, and page-requested
// downloads (one per page, beside the session). Write-backs and junk need no channel (the handler
// answers neither), so those cases call handle_data_msg directly, as the session does, naming the
// page; the download cases run over data channels between two of our own peer connections on
// 127.0.0.1, one channel per page, each labelled with its page's name.
#include <rtc/webrtc.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "appdata/config.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "node_fixture.hpp"
#include "test_scale.hpp"
#include "test_wait.hpp"
#include "unit/tracker/fake_tracker_process.hpp"
#include "webrtc/data_msg.hpp"
#include "webrtc/dc_handler.hpp"

namespace {

using namespace test;
using kv::testing::FakeTracker;
using kv::webrtc::DataMsg;

template <class T>
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

std::optional<std::vector<uint8_t>> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Log events go to standard output; each test sends them to a file of its own and reads them back.
class LogCapture {
 public:
  explicit LogCapture(const fs::path& file) : path_(file) {
    static const bool installed = [] {
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("KEVANTOR_LOG", "debug", 1);
      kv::log::init_logging(false);
      return true;
    }();
    (void)installed;
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(stdout);
    auto b = file_bytes(path_);
    return b ? std::string(b->begin(), b->end()) : std::string();
  }
  // The lines holding every one of `parts`.
  std::vector<std::string> lines(std::initializer_list<std::string_view> parts) const {
    std::istringstream in(text());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  size_t count(std::initializer_list<std::string_view> parts) const { return lines(parts).size(); }

 private:
  fs::path path_;
  int saved_ = -1;
};

// The number after "name=" in a log line (0 when absent).
uint64_t field(const std::string& line, const std::string& name) {
  auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return 0;
  return std::stoull(line.substr(at + name.size() + 2));
}

DataMsg put(const std::string& release, uint64_t index, uint64_t part, uint64_t total, size_t size) {
  return DataMsg::CachePut{release, index, part, total, kv::base64::encode(std::vector<uint8_t>(size, 'w'))};
}

class DcBudget : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    log_.emplace(dir_ / "log.txt");
    env_.cache = kv::app::ChunkCache(dir_ / "data" / "cache");
    env_.downloads_dir = dir_ / "data" / "downloads";
    fs::create_directories(env_.downloads_dir);
  }
  void TearDown() override {
    // An abandoned download may still be in the step it was in: none may be at work as the process
    // exits.
    EXPECT_TRUE(kv::webrtc::wait_for_page_downloads(kvtest::scaled(std::chrono::seconds(30))));
    ::unsetenv("KEVANTOR_P2P_DATA");
    tracker_.reset();
    const std::string captured = log_->text();
    log_.reset();
    if (HasFailure()) std::fprintf(stderr, "---- log ----\n%s", captured.c_str());
    NodeTest::TearDown();
  }

  // One text from `page`, handled to its end, without a channel (write-backs and junk only).
  // (Values for a co_await are named first: see the coroutine rules in docs/ARCHITECTURE.md.)
  awaitable<void> from(std::string page, std::string text) {
    std::function<void()> updated = [this] { ++cache_updates_; };
    co_await kv::webrtc::handle_data_msg(std::move(text), nullptr, pending_, cached_, std::move(updated),
                                         env_, outboxes_, std::move(page));
  }
  awaitable<void> from_msg(std::string page, DataMsg m) {
    std::string text = kv::webrtc::serialize_data_msg(m);
    co_await from(std::move(page), std::move(text));
  }
  // A whole write-back of one part of `size` bytes.
  awaitable<void> write_back(std::string page, std::string release, uint64_t index, size_t size) {
    DataMsg p = put(release, index, 0, 1, size);
    co_await from_msg(page, std::move(p));
    DataMsg e = DataMsg::CacheEnd{release, index, 1};
    co_await from_msg(page, std::move(e));
  }

  // ---- pages over data channels ----

  struct Page {
    std::shared_ptr<rtc::DataChannel> channel;
    std::shared_ptr<Queue<std::string>> texts;  // what the helper sent it
  };

  // Joins the page side's and the helper's peer connections with one channel per name in
  // `pages`, then runs `body` while the helper handles every text, one at a time, naming the
  // channel's label as the page.
  void run_pages(std::vector<std::string> names, std::function<awaitable<void>()> body) {
    run([&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await connect(names);
      auto pages = [&]() -> awaitable<void> {
        try {
          co_await body();
        } catch (...) {
          helper_texts_->close();
          throw;
        }
        helper_texts_->close();
      };
      try {
        co_await (helper_loop() && pages());
      } catch (const asio::multiple_exceptions& e) {
        std::rethrow_exception(e.first_exception());
      }
      co_await kv::webrtc::end_page_downloads(pending_);
      outboxes_->close_all();
      pages_.clear();
      helper_channels_.clear();
      page_pc_.reset();
      helper_pc_.reset();
    });
  }

  awaitable<void> connect(const std::vector<std::string>& names) {
    auto ex = executors().workers;
    helper_texts_ = std::make_shared<Queue<HelperText>>(ex, 100000);
    auto candidates = std::make_shared<Queue<std::pair<bool, rtc::IceCandidate>>>(ex, 1000);
    api_.emplace(executors().workers, rtc::ApiOptions{{"127.0.0.1"}, true, false});
    helper_pc_ = co_await api_->create_peer_connection({});
    page_pc_ = co_await api_->create_peer_connection({});
    helper_pc_->on_local_candidate([candidates](std::optional<rtc::IceCandidate> c) {
      if (c) candidates->try_send(boost::system::error_code{}, std::pair(true, std::move(*c)));
    });
    page_pc_->on_local_candidate([candidates](std::optional<rtc::IceCandidate> c) {
      if (c) candidates->try_send(boost::system::error_code{}, std::pair(false, std::move(*c)));
    });
    helper_pc_->on_data_channel([this, texts = helper_texts_](std::shared_ptr<rtc::DataChannel> ch) {
      ch->on_text([texts, weak = std::weak_ptr<rtc::DataChannel>(ch)](std::string t) {
        texts->try_send(boost::system::error_code{}, HelperText{weak.lock(), std::move(t)});
      });
      std::lock_guard l(mu_);
      helper_channels_.push_back(std::move(ch));
    });
    for (const auto& name : names) {
      Page p{page_pc_->create_data_channel(name), std::make_shared<Queue<std::string>>(ex, 100000)};
      p.channel->on_text(
          [texts = p.texts](std::string t) { texts->try_send(boost::system::error_code{}, std::move(t)); });
      pages_[name] = p;
    }
    auto offer = co_await page_pc_->create_offer();
    co_await page_pc_->set_local_description(offer);
    co_await helper_pc_->set_remote_description(offer);
    auto answer = co_await helper_pc_->create_answer();
    co_await helper_pc_->set_local_description(answer);
    co_await page_pc_->set_remote_description(answer);

    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + kvtest::scaled(30s);
    auto all_open = [&] {
      std::lock_guard l(mu_);
      if (helper_channels_.size() < names.size()) return false;
      for (const auto& [name, p] : pages_)
        if (!p.channel->is_open()) return false;
      return true;
    };
    while (!all_open()) {
      if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("the channels did not open");
      auto apply = [&](boost::system::error_code, std::pair<bool, rtc::IceCandidate> got) {
        (got.first ? page_pc_ : helper_pc_)->add_ice_candidate(got.second);
      };
      while (candidates->try_receive(apply)) {
      }
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  awaitable<void> helper_loop() {
    for (;;) {
      auto [ec, got] = co_await helper_texts_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!got.channel) continue;
      std::string page = got.channel->label();
      std::function<void()> updated = [this] { ++cache_updates_; };
      co_await kv::webrtc::handle_data_msg(std::move(got.text), got.channel, pending_, cached_,
                                           std::move(updated), env_, outboxes_, std::move(page));
    }
  }

  void send(const std::string& page, const DataMsg& m) {
    pages_.at(page).channel->send_text(kv::webrtc::serialize_data_msg(m));
  }
  awaitable<DataMsg> next(const std::string& page, std::chrono::milliseconds limit = 10s) {
    auto r = co_await kvtest::receive_within(*pages_.at(page).texts, kvtest::scaled(limit));
    if (!r.item) throw std::runtime_error("no answer for " + page);
    co_return kv::webrtc::parse_data_msg(*r.item);
  }

  void start_tracker(std::string script) {
    FakeTracker::Options o;
    o.args = {"--gen-release", "rel-1,app=App,version=1.0,size=100000,chunk_size=40000",
              "--token",       "T1",
              "--export-dir",  (dir_ / "export").string()};
    o.script = std::move(script);
    tracker_.emplace(std::move(o));
    ::setenv("KEVANTOR_P2P_DATA", (dir_ / "data").c_str(), 1);
    kv::app::Config config;
    config.device_id = "unused";
    config.token = "T1";
    config.tracker = tracker_->url();
    kv::app::save_config(config);
  }

  struct HelperText {
    std::shared_ptr<rtc::DataChannel> channel;
    std::string text;
  };

  kv::webrtc::HandlerEnv env_{executors(), kv::app::ChunkCache(""), ""};  // placed in SetUp
  std::shared_ptr<kv::webrtc::PendingParts> pending_ = std::make_shared<kv::webrtc::PendingParts>();
  std::shared_ptr<kv::webrtc::CachedChunks> cached_ = std::make_shared<kv::webrtc::CachedChunks>();
  std::shared_ptr<kv::webrtc::Outboxes> outboxes_ =
      std::make_shared<kv::webrtc::Outboxes>(std::make_shared<kv::webrtc::ChunkBuffers>());
  int cache_updates_ = 0;
  std::optional<LogCapture> log_;
  std::optional<FakeTracker> tracker_;

  std::optional<rtc::Api> api_;
  std::shared_ptr<rtc::PeerConnection> helper_pc_, page_pc_;
  std::mutex mu_;
  std::vector<std::shared_ptr<rtc::DataChannel>> helper_channels_;
  std::map<std::string, Page> pages_;
  std::shared_ptr<Queue<HelperText>> helper_texts_;
};

constexpr std::string_view kTarget = " kevantor_p2p_client::webrtc: ";

// Write-back budgets are the page's: one page that spends its bytes or its new release directories
// is refused, another page's write-backs are still stored. Writing into a release that exists
// costs no directory, but its bytes count.
TEST_F(DcBudget, WriteBackBudgetsArePerPage) {
  struct Case {
    size_t max_dirs;
    uint64_t max_bytes;
    size_t greedy_writes;  // write-backs of 400 bytes from the greedy page, each into a new release
    size_t greedy_stored;
    size_t into_existing;  // then write-backs of 400 bytes into the existing release "old"
    size_t existing_stored;
    const char* warning;
  };
  const Case cases[] = {
      {3, 1u << 20, 64, 3, 2, 2, "回写新建目录数已达上限，丢弃"},
      // Each small write-back is charged a file-system block (4096 bytes) at least.
      {64, 5 * 4096, 3, 3, 4, 2, "回写字节数已达本页上限，丢弃"},
      {64, 2 * 4096 + 100, 10, 2, 1, 0, "回写字节数已达本页上限，丢弃"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "dirs " << c.max_dirs << " bytes " << c.max_bytes);
    const std::string tag = "c" + std::to_string(n++) + "-";
    env_.limits.max_new_release_dirs = c.max_dirs;
    env_.limits.max_write_back_bytes = c.max_bytes;
    pending_ = std::make_shared<kv::webrtc::PendingParts>();
    fs::create_directories(env_.cache.release_dir(tag + "old"));
    const std::string greedy = tag + "greedy", other = tag + "other";
    run([&]() -> awaitable<void> {
      for (size_t i = 0; i < c.greedy_writes; ++i) {
        std::string release = tag + "junk-" + std::to_string(i);
        co_await write_back(greedy, std::move(release), 0, 400);
      }
      const std::string old = tag + "old", fresh = tag + "fresh";
      for (size_t i = 0; i < c.into_existing; ++i) co_await write_back(greedy, old, i, 400);
      // The other page: a new release and the existing one, both stored.
      co_await write_back(other, fresh, 0, 400);
      co_await write_back(other, old, 100, 400);
    });
    size_t stored = 0, existing = 0;
    for (size_t i = 0; i < c.greedy_writes; ++i)
      stored += fs::exists(env_.cache.chunk_cache_path(tag + "junk-" + std::to_string(i), 0));
    for (size_t i = 0; i < c.into_existing; ++i)
      existing += fs::exists(env_.cache.chunk_cache_path(tag + "old", i));
    EXPECT_EQ(stored, c.greedy_stored);
    EXPECT_EQ(existing, c.existing_stored);
    EXPECT_TRUE(fs::exists(env_.cache.chunk_cache_path(tag + "fresh", 0))) << "another page's new release";
    EXPECT_TRUE(fs::exists(env_.cache.chunk_cache_path(tag + "old", 100))) << "another page's write-back";
    EXPECT_GE(log_->count({" WARN", kTarget, c.warning, "peer_id=" + greedy}), 1u);
    EXPECT_EQ(log_->count({" WARN", kTarget, "peer_id=" + other}), 0u);
  }
}

// Below the free-space reserve of the cache's file system write-backs are refused, with one warning
// for as long as it lasts; the reserve is the smaller of the two limits.
TEST_F(DcBudget, WriteBacksKeepAFreeSpaceReserve) {
  struct Case {
    uint64_t min_free_bytes;
    unsigned min_free_percent;
    bool stored;
  };
  const Case cases[] = {
      {UINT64_MAX, 100, false},  // the whole disk reserved: nothing fits
      {0, 100, true},
      {UINT64_MAX, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_free_bytes << " / " << c.min_free_percent << "%");
    env_.limits.min_free_bytes = c.min_free_bytes;
    env_.limits.min_free_percent = c.min_free_percent;
    const std::string release = "space-" + std::to_string(n++);
    const size_t before = log_->count({"回写被拒: cache 磁盘剩余空间低于保留值"});
    run([&]() -> awaitable<void> {
      const std::string page = "page";
      for (uint64_t i = 0; i < 5; ++i) co_await write_back(page, release, i, 100);
    });
    for (uint64_t i = 0; i < 5; ++i)
      EXPECT_EQ(fs::exists(env_.cache.chunk_cache_path(release, i)), c.stored) << i;
    EXPECT_EQ(log_->count({"回写被拒: cache 磁盘剩余空间低于保留值"}) - before, c.stored ? 0u : 1u);
    EXPECT_EQ(cached_->contains(release), c.stored);
  }
  EXPECT_EQ(log_->count({" WARN", kTarget,
                         "回写被拒: cache 磁盘剩余空间低于保留值 release_id=space-0 index=0 free="}),
            1u);
}

// A page sending junk at full speed costs a few warning lines per kind, each carrying the count
// left out before it; nothing is lost from the count, and another page's first warning is written.
TEST_F(DcBudget, WarningsAboutJunkAreLimitedPerPageAndKind) {
  constexpr size_t kJunk = 20000, kBadPuts = 1000, kIncomplete = 1000;
  run([&]() -> awaitable<void> {
    const std::string junk = "junk", honest = "honest";
    for (size_t i = 0; i < kJunk; ++i) {
      std::string text = "x" + std::to_string(i);
      co_await from(junk, std::move(text));
    }
    const std::string bad =
        R"({"t":"cache_put","release_id":"r","index":1,"part":0,"total":1,"data_b64":"QQ"})";
    for (size_t i = 0; i < kBadPuts; ++i) co_await from(junk, bad);
    for (uint64_t i = 0; i < kIncomplete; ++i) {
      DataMsg p = put("r", i, 0, 2, 10);
      co_await from_msg(junk, std::move(p));
      DataMsg e = DataMsg::CacheEnd{"r", i, 2};
      co_await from_msg(junk, std::move(e));
    }
    const std::string not_json = "not json";
    co_await from(honest, not_json);
  });
  // What the limiter still holds, as the tick would write it once its interval is up.
  std::map<std::string, uint64_t> left;
  for (const auto& l :
       pending_->warnings.flush(kv::webrtc::WarnLimiter::Clock::now() + std::chrono::hours(1)))
    if (l.page == "junk") left[l.kind] += l.suppressed;
  const std::pair<const char*, size_t> kinds[] = {{"DataChannel 非法消息，忽略", kJunk},
                                                  {"CachePut base64 解码失败", kBadPuts},
                                                  {"CacheEnd 分片不齐，丢弃", kIncomplete}};
  for (const auto& [kind, sent] : kinds) {
    auto lines = log_->lines({" WARN", kTarget, kind, "peer_id=junk"});
    EXPECT_GE(lines.size(), 3u) << kind;
    EXPECT_LT(lines.size(), 20u) << kind << ": one line per message";
    uint64_t accounted = lines.size() + left[kind];
    for (const auto& line : lines) accounted += field(line, "suppressed");
    EXPECT_EQ(accounted, sent) << kind;
  }
  EXPECT_EQ(log_->count({" WARN", kTarget, "DataChannel 非法消息，忽略 e=", "peer_id=honest suppressed=0"}),
            1u);
}

// Downloads run beside the session, one per page: while one page's download waits on a slow
// tracker, that page's further downloads are refused at once, another page's chunk is served, and
// the session's queue of waiting downloads is bounded.
TEST_F(DcBudget, DownloadsOnePerPageInABoundedQueue) {
  // Every manifest takes longer than the test.
  start_tracker(R"({"manifest": [{"pass": true, "delay": 60, "repeat": 100}]})");
  env_.limits.max_waiting_downloads = 2;
  write_chunk(env_.cache, "rel-c", 0, std::vector<uint8_t>(5000, 'c'));
  run_pages({"first", "reader", "second", "third", "fourth"}, [&]() -> awaitable<void> {
    const DataMsg download = DataMsg::Download{"rel-1"};
    send("first", download);
    for (int i = 0; i < 5; ++i) send("first", download);
    for (int i = 0; i < 5; ++i) {
      DataMsg got = co_await next("first");
      const auto* error = got.get_if<DataMsg::Error>();
      EXPECT_TRUE(error && error->message == "下载请求被拒绝: 本页已有下载在排队或进行中")
          << kv::webrtc::serialize_data_msg(got);
    }
    // Another page is served while the download waits.
    send("reader", DataMsg::ChunkRequest{"rel-c", 0});
    DataMsg part = co_await next("reader");
    EXPECT_TRUE(part.get_if<DataMsg::ChunkPart>()) << kv::webrtc::serialize_data_msg(part);
    // Two wait for their turn; a third is refused. (Channels do not keep order between them: each
    // page's chunk answer tells that its download request was handled.)
    for (const char* page : {"second", "third"}) {
      send(page, download);
      send(page, DataMsg::ChunkRequest{"rel-c", 0});
      DataMsg got = co_await next(page);
      EXPECT_TRUE(got.get_if<DataMsg::ChunkPart>()) << page << ": " << kv::webrtc::serialize_data_msg(got);
    }
    send("fourth", download);
    DataMsg refused = co_await next("fourth");
    const auto* error = refused.get_if<DataMsg::Error>();
    EXPECT_TRUE(error && error->message == "下载请求被拒绝: 等候的下载已达上限")
        << kv::webrtc::serialize_data_msg(refused);
  });
  EXPECT_TRUE(fs::is_empty(env_.downloads_dir));
}

// Every write-back a page makes counts against its budgets. An empty chunk still costs a file in
// the cache and an index in every announcement, so it must cost the page something.
TEST_F(DcBudget, EmptyWriteBacksCountAgainstThePageBudget) {
  env_.limits.max_write_back_bytes = 8;
  fs::create_directories(env_.cache.release_dir("old"));
  constexpr size_t kWrites = 60;
  run([&]() -> awaitable<void> {
    for (size_t i = 0; i < kWrites; ++i) co_await write_back("greedy", "old", i, 0);
  });
  size_t files = 0;
  for (size_t i = 0; i < kWrites; ++i) files += fs::exists(env_.cache.chunk_cache_path("old", i));
  const size_t announced = (*cached_)["old"].size();
  // At most one write-back per byte of the page's budget (each costs a byte at least).
  EXPECT_LE(files, env_.limits.max_write_back_bytes);
  EXPECT_LE(announced, env_.limits.max_write_back_bytes);
}

// Release ids that differ only in characters the directory name replaces ("z!1", "z#1", ...) all
// land in a directory that exists, so none costs a new directory; yet each is a release of its own
// in the announcement (its whole map and a room message each). The budget of new releases is what
// bounds how many releases a page can make the helper announce.
TEST_F(DcBudget, WriteBacksUnderAliasesOfOneDirectoryCountAsNewReleases) {
  env_.limits.max_new_release_dirs = 2;
  env_.limits.max_write_back_bytes = 1u << 20;
  fs::create_directories(env_.cache.release_dir("z_1"));
  const std::string aliases = "!#$%&'()*+,/:;<=>?[]^`{|}~";
  run([&]() -> awaitable<void> {
    for (char c : aliases) co_await write_back("greedy", std::string("z") + c + "1", 0, 1);
  });
  EXPECT_EQ(kv::app::ChunkCache::release_dir_name("z!1"), "z_1");
  // One directory holds them all; what is announced is a release per alias.
  EXPECT_LE(cached_->size(), env_.limits.max_new_release_dirs + 1)
      << cached_->size() << " releases announced";
  EXPECT_LE(pending_->changed_releases.size(), env_.limits.max_new_release_dirs + 1);
}

// A page within its own share of waiting requests is no flood, even when the session's total is
// reached (other pages hold the rest): it keeps its channel and its requests are answered (served,
// or answered with no chunk). Here "first" fills most of the total while its first chunks are being
// served (a chunk of 2 MB each), then "second" asks for as many, within its share.
TEST_F(DcBudget, APageWithinItsShareKeepsItsChannelWhenTheSessionIsFull) {
  env_.limits.max_waiting_request_bytes = 1500;
  env_.limits.max_session_waiting_request_bytes = 2000;
  for (uint64_t i = 0; i < 14; ++i) write_chunk(env_.cache, "rel-h", i, std::vector<uint8_t>(2000000, 'h'));
  run_pages({"first", "second"}, [&]() -> awaitable<void> {
    for (uint64_t i = 0; i < 14; ++i) send("first", DataMsg::ChunkRequest{"rel-h", i});
    // Its first part tells that its requests are there (channels keep no order between them).
    DataMsg first_part = co_await next("first");
    EXPECT_TRUE(first_part.get_if<DataMsg::ChunkPart>()) << kv::webrtc::serialize_data_msg(first_part);
    for (uint64_t i = 0; i < 14; ++i) send("second", DataMsg::ChunkRequest{"rel-h", i});
    DataMsg got = co_await next("second");
    EXPECT_TRUE(got.get_if<DataMsg::ChunkPart>() || got.get_if<DataMsg::ChunkEnd>())
        << kv::webrtc::serialize_data_msg(got);
    EXPECT_TRUE(pages_.at("second").channel->is_open());
  });
  EXPECT_EQ(log_->count({" WARN", kTarget, "请求积压超出上限", "peer_id=second"}), 0u);
}

// A download whose page has gone is abandoned: the session's one running download is not spent for
// nobody. The first page's download waits on a manifest that takes longer than the test; once that
// page's channel is closed, the next page's download runs.
TEST_F(DcBudget, ADownloadWhosePageLeftIsAbandoned) {
  // The first chunk the tracker is asked for takes longer than the test; the others come at once.
  start_tracker(R"({"chunk": [{"pass": true, "delay": 60}]})");
  write_chunk(env_.cache, "rel-c", 0, std::vector<uint8_t>(100, 'c'));
  run_pages({"first", "second"}, [&]() -> awaitable<void> {
    // Its start tells that the first page's download is the one running, held by its first chunk.
    send("first", DataMsg::Download{"rel-1"});
    DataMsg started = co_await next("first", kvtest::scaled(std::chrono::seconds(30)));
    EXPECT_TRUE(started.get_if<DataMsg::Progress>()) << kv::webrtc::serialize_data_msg(started);
    // The second page's download waits behind it: its chunk answer tells that its download request
    // was handled (a channel keeps its order).
    send("second", DataMsg::Download{"rel-1"});
    send("second", DataMsg::ChunkRequest{"rel-c", 0});
    DataMsg part = co_await next("second");
    EXPECT_TRUE(part.get_if<DataMsg::ChunkPart>()) << kv::webrtc::serialize_data_msg(part);
    DataMsg end = co_await next("second");
    EXPECT_TRUE(end.get_if<DataMsg::ChunkEnd>()) << kv::webrtc::serialize_data_msg(end);
    pages_.at("first").channel->close();
    DataMsg got = co_await next("second", kvtest::scaled(std::chrono::seconds(30)));
    EXPECT_TRUE(got.get_if<DataMsg::Progress>() || got.get_if<DataMsg::Done>())
        << kv::webrtc::serialize_data_msg(got);
  });
}

}  // namespace
