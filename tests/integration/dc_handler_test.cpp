// The data-channel handler over a real data channel: two of our own peer connections in this
// process, joined on 127.0.0.1, one playing the page, the other the helper. The helper side runs
// handle_data_msg for every text it receives, one at a time, as the signalling session does; the
// test speaks as the page and reads the answers, the cache files and the log events.
#include <rtc/webrtc.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

// ASSERT_* cannot end a coroutine (it returns): these fail the test and co_return instead.
#define CO_ASSERT_EQ(a, b)                            \
  do {                                                \
    if (!((a) == (b))) {                              \
      ADD_FAILURE() << #a " == " #b " does not hold"; \
      co_return;                                      \
    }                                                 \
  } while (0)
#define CO_ASSERT_NE(a, b)                            \
  do {                                                \
    if ((a) == (b)) {                                 \
      ADD_FAILURE() << #a " != " #b " does not hold"; \
      co_return;                                      \
    }                                                 \
  } while (0)

namespace {

using namespace test;
using kv::testing::FakeTracker;
using kv::webrtc::DataMsg;

template <class T>
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The next item of `q`, or a failure once `deadline` has passed.
template <class T>
awaitable<T> receive_by(Queue<T>& q, std::chrono::steady_clock::time_point deadline, const char* what) {
  auto r = co_await kvtest::receive_within(q, deadline - std::chrono::steady_clock::now());
  if (r.item) co_return std::move(*r.item);
  if (r.timed_out()) throw std::runtime_error(std::string("timed out waiting for ") + what);
  throw std::runtime_error(std::string("queue closed waiting for ") + what);
}

// The next item of `q`, or a failure after `limit` (for a quiet machine: scaled).
template <class T>
awaitable<T> receive(Queue<T>& q, std::chrono::milliseconds limit, const char* what) {
  co_return co_await receive_by<T>(q, std::chrono::steady_clock::now() + kvtest::scaled(limit), what);
}

// The bytes of a file, or nothing when it cannot be read.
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
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    auto b = file_bytes(path_);
    return b ? std::string(b->begin(), b->end()) : std::string();
  }
  // Lines holding every one of `parts`.
  size_t count(std::initializer_list<std::string_view> parts) const {
    std::istringstream in(text());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

constexpr std::string_view kTarget = " kevantor_p2p_client::webrtc: ";

class DcHandler : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    rtc::set_log_handler([](rtc::LogLevel level, std::string_view target, std::string_view text) {
      if (level == rtc::LogLevel::error)
        std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(text.size()),
                     text.data());
    });
    log_.emplace(dir_ / "log.txt");
    env_.cache = kv::app::ChunkCache(dir_ / "data" / "cache");
    env_.downloads_dir = dir_ / "data" / "downloads";
    fs::create_directories(env_.downloads_dir);
  }
  void TearDown() override {
    const std::string captured = log_->text();
    log_.reset();
    if (HasFailure()) std::fprintf(stderr, "---- log ----\n%s", captured.c_str());
    NodeTest::TearDown();
  }

  // Joins the page's and the helper's peer connections (the page offers and opens the channel,
  // as a browser page does), then runs `body` as the page while the helper handles what arrives.
  void run_with_helper(std::function<awaitable<void>()> body) {
    run([&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await connect();
      auto page = [&]() -> awaitable<void> {
        try {
          co_await body();
        } catch (...) {
          helper_texts_->close();
          throw;
        }
        helper_texts_->close();
      };
      try {
        co_await (helper_loop() && page());
      } catch (const asio::multiple_exceptions& e) {
        // The page failed and the helper's loop was cancelled: the page's failure is the one to tell.
        std::rethrow_exception(e.first_exception());
      }
      outboxes_->close_all();
      page_ch_.reset();
      helper_ch_.reset();
      page_pc_.reset();
      helper_pc_.reset();
    });
  }

  awaitable<void> connect() {
    // On the runtime's workers: the queues outlive the test body's own context, and the peer
    // connections' callbacks may still fill them while it shuts down.
    auto ex = executors().workers;
    signals_ = std::make_shared<Queue<Signal>>(ex, 1000);
    helper_texts_ = std::make_shared<Queue<HelperText>>(ex, 100000);
    page_texts_ = std::make_shared<Queue<std::string>>(ex, 100000);
    api_.emplace(executors().workers, rtc::ApiOptions{{"127.0.0.1"}, true, false});
    helper_channels_seen_ = 0;
    {
      std::lock_guard l(helper_channels_mu_);
      helper_channels_.clear();
    }
    helper_pc_ = co_await api_->create_peer_connection({});
    page_pc_ = co_await api_->create_peer_connection({});
    auto sig = signals_;
    helper_pc_->on_local_candidate([sig](std::optional<rtc::IceCandidate> c) {
      if (c)
        sig->try_send(boost::system::error_code{}, Signal{Signal::helper_candidate, std::move(*c), nullptr});
    });
    page_pc_->on_local_candidate([sig](std::optional<rtc::IceCandidate> c) {
      if (c)
        sig->try_send(boost::system::error_code{}, Signal{Signal::page_candidate, std::move(*c), nullptr});
    });
    // As the session wires them: at most kMaxChannelsPerConnection channels of the connection, and
    // each channel's callback holds the channel itself (the answer goes back on it). No bound on
    // the channels opened over the connection's life: some tests open many, one after another.
    helper_pc_->on_data_channel(
        [sig, texts = helper_texts_,
         gate = kv::webrtc::ChannelGate("page", kv::webrtc::kMaxChannelsPerConnection, SIZE_MAX),
         this](std::shared_ptr<rtc::DataChannel> ch) {
          ++helper_channels_seen_;
          if (gate.admit(ch) != kv::webrtc::ChannelGate::Verdict::admitted) return;
          {
            std::lock_guard l(helper_channels_mu_);
            helper_channels_.push_back(ch);
          }
          ch->on_text([texts, ch](std::string t) {
            texts->try_send(boost::system::error_code{}, HelperText{ch, std::move(t)});
          });
          // Only the first channel is handed over; the others are reached through their texts.
          if (helper_channels_seen_ == 1)
            sig->try_send(boost::system::error_code{}, Signal{Signal::helper_channel, {}, std::move(ch)});
        });
    page_ch_ = page_pc_->create_data_channel("kevantor-chunks");
    page_ch_->on_text([texts = page_texts_, this](std::string t) {
      last_page_arrival_ = ++arrivals_;
      texts->try_send(boost::system::error_code{}, std::move(t));
    });
    page_ch_->on_open([sig] {
      sig->try_send(boost::system::error_code{}, Signal{Signal::page_open, {}, nullptr});
    });

    auto offer = co_await page_pc_->create_offer();
    co_await page_pc_->set_local_description(offer);
    co_await helper_pc_->set_remote_description(offer);
    auto answer = co_await helper_pc_->create_answer();
    co_await helper_pc_->set_local_description(answer);
    co_await page_pc_->set_remote_description(answer);

    bool page_open = false;
    const auto end = std::chrono::steady_clock::now() + kvtest::scaled(30s);
    while (!helper_ch_ || !(page_open || page_ch_->is_open())) {
      if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("the data channel did not open");
      Signal s = co_await receive_by<Signal>(*signals_, end, "the channel to open");
      switch (s.kind) {
        case Signal::helper_candidate:
          page_pc_->add_ice_candidate(s.candidate);
          break;
        case Signal::page_candidate:
          helper_pc_->add_ice_candidate(s.candidate);
          break;
        case Signal::helper_channel:
          helper_ch_ = std::move(s.channel);
          break;
        case Signal::page_open:
          page_open = true;
          break;
      }
    }
  }

  // The helper: every received text handled to its end before the next, as the session does.
  awaitable<void> helper_loop() {
    for (;;) {
      auto [ec, got] = co_await helper_texts_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!got.channel) continue;
      auto updated = [this] { ++cache_updates_; };
      // Each channel is a page of its own, named by its label up to a "#": channels "a#1" and
      // "a#2" are two channels of page "a".
      const std::string label = got.channel->label();
      co_await kv::webrtc::handle_data_msg(std::move(got.text), got.channel, pending_, cached_,
                                           std::move(updated), env_, outboxes_,
                                           label.substr(0, label.find('#')));
    }
  }

  // One more channel of the page's connection (another page, as far as the helper can tell) and
  // the texts that arrive on it.
  // Each text comes with its number in the order of arrival over all the page's channels.
  using Arrival = std::pair<uint64_t, std::string>;
  struct PageChannel {
    std::shared_ptr<rtc::DataChannel> channel;
    std::shared_ptr<Queue<Arrival>> texts;
  };
  awaitable<PageChannel> open_page_channel(const std::string& label) {
    PageChannel pc{page_pc_->create_data_channel(label),
                   std::make_shared<Queue<Arrival>>(executors().workers, 100000)};
    pc.channel->on_text([texts = pc.texts, this](std::string t) {
      texts->try_send(boost::system::error_code{}, Arrival{++arrivals_, std::move(t)});
    });
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (const auto end = std::chrono::steady_clock::now() + kvtest::scaled(10s);
         !pc.channel->is_open() && std::chrono::steady_clock::now() < end;) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!pc.channel->is_open()) throw std::runtime_error("the second channel did not open");
    co_return pc;
  }

  // ---- the page's side ----

  void send(const DataMsg& m) { page_ch_->send_text(kv::webrtc::serialize_data_msg(m)); }
  void send_text(const std::string& t) { page_ch_->send_text(t); }
  // For floods: keeps the page's own send buffer small, as a browser's page would have to.
  awaitable<void> send_paced(const DataMsg& m) {
    if (page_ch_->buffered_amount() > (1u << 20)) co_await page_ch_->wait_buffered_below(256u << 10);
    send(m);
  }

  // Waits (at most `limit`, scaled) until `cond` holds.
  awaitable<void> eventually(std::function<bool()> cond, const char* what,
                             std::chrono::milliseconds limit = 10s) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + kvtest::scaled(limit);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error(std::string("timed out: ") + what);
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  awaitable<DataMsg> next(std::chrono::milliseconds limit = 10s) {
    std::string text = co_await receive<std::string>(*page_texts_, limit, "a message from the helper");
    co_return kv::webrtc::parse_data_msg(text);
  }

  // Every message the helper sends up to and including the end mark of `index`, each within `limit`.
  awaitable<std::vector<DataMsg>> until_chunk_end(uint64_t index, std::chrono::milliseconds limit = 10s) {
    std::vector<DataMsg> got;
    for (;;) {
      got.push_back(co_await next(limit));
      if (const auto* e = got.back().get_if<DataMsg::ChunkEnd>(); e && e->index == index) co_return got;
    }
  }

  // The helper handles messages in order: once the answer to a request for a chunk it lacks is
  // back, everything sent before has been handled. Returns what arrived before that answer.
  // `limit` bounds the wait for each answer: after a flood, the helper's backlog comes first.
  awaitable<std::vector<DataMsg>> barrier(std::chrono::milliseconds limit = 10s) {
    DataMsg probe = DataMsg::ChunkRequest{"no-such-release", 999999};
    send(probe);
    auto got = co_await until_chunk_end(999999, limit);
    const DataMsg expected = DataMsg::ChunkEnd{"no-such-release", 999999, false};
    require(got.back() == expected, "the barrier's chunk_end is not ok=false");
    got.pop_back();
    co_return got;
  }

  struct Signal {
    enum Kind { helper_candidate, page_candidate, helper_channel, page_open } kind;
    rtc::IceCandidate candidate;
    std::shared_ptr<rtc::DataChannel> channel;
  };

  kv::webrtc::HandlerEnv env_{executors(), kv::app::ChunkCache(""), ""};  // placed in SetUp
  std::shared_ptr<kv::webrtc::PendingParts> pending_ = std::make_shared<kv::webrtc::PendingParts>();
  std::shared_ptr<kv::webrtc::CachedChunks> cached_ = std::make_shared<kv::webrtc::CachedChunks>();
  int cache_updates_ = 0;
  std::optional<LogCapture> log_;

  std::optional<rtc::Api> api_;
  std::shared_ptr<rtc::PeerConnection> helper_pc_, page_pc_;
  std::shared_ptr<rtc::DataChannel> helper_ch_, page_ch_;
  std::shared_ptr<Queue<Signal>> signals_;
  // The helper's side of every channel the page opened and the helper admitted (weakly: a closed
  // channel must be freed), and how many the page opened.
  std::mutex helper_channels_mu_;
  std::vector<std::weak_ptr<rtc::DataChannel>> helper_channels_;
  std::atomic<size_t> helper_channels_seen_{0};
  struct HelperText {
    std::shared_ptr<rtc::DataChannel> channel;
    std::string text;
  };
  std::shared_ptr<Queue<HelperText>> helper_texts_;
  std::shared_ptr<Queue<std::string>> page_texts_;
  std::atomic<uint64_t> arrivals_{0}, last_page_arrival_{0};
  std::shared_ptr<kv::webrtc::Outboxes> outboxes_ =
      std::make_shared<kv::webrtc::Outboxes>(std::make_shared<kv::webrtc::ChunkBuffers>());
};

TEST_F(DcHandler, ServesEveryPartOfACachedChunkAndTheEndMark) {
  struct Case {
    std::string release_id;
    std::string dir;  // the release directory the file is put in, by hand
    size_t size;
    uint64_t parts;
  };
  const Case cases[] = {
      {"rel-a", "rel-a", 0, 0},
      {"rel-a", "rel-a", 3072, 1},
      {"rel-a", "rel-a", 3073, 2},
      {"rel-a", "rel-a", 1 << 20, 342},  // more than the send high mark: sends wait on the channel
      {"..", "__", 5000, 2},             // a hostile id reads inside the cache, never above it
  };
  run_with_helper([&]() -> awaitable<void> {
    uint64_t index = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.release_id + " " + std::to_string(c.size));
      const auto bytes = pattern(c.size, index);
      const fs::path file = env_.cache.dir() / c.dir / fmt::format("{:06}.part", index);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const uint64_t served_before = kv::webrtc::served_bytes.load();

      DataMsg req = DataMsg::ChunkRequest{c.release_id, index};
      send(req);
      auto got = co_await until_chunk_end(index);
      CO_ASSERT_EQ(got.size(), c.parts + 1);
      std::vector<uint8_t> joined;
      for (uint64_t i = 0; i < c.parts; ++i) {
        const auto* part = got[i].get_if<DataMsg::ChunkPart>();
        CO_ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->release_id, c.release_id);
        EXPECT_EQ(part->index, index);
        EXPECT_EQ(part->part, i);
        EXPECT_EQ(part->total, c.parts);
        auto decoded = kv::base64::decode(part->data_b64);
        EXPECT_EQ(decoded.size(), std::min<size_t>(3072, c.size - i * 3072));
        joined.insert(joined.end(), decoded.begin(), decoded.end());
      }
      EXPECT_TRUE(joined == bytes);
      const DataMsg end = DataMsg::ChunkEnd{c.release_id, index, true};
      EXPECT_EQ(got.back(), end);
      EXPECT_EQ(kv::webrtc::served_bytes.load() - served_before, c.size);
      EXPECT_EQ(log_->count({" DEBUG", kTarget, "DataChannel 供片(分块) release_id=" + c.release_id,
                             "index=" + std::to_string(index) + " total=" + std::to_string(c.parts)}),
                1u);
      ++index;
    }
  });
  EXPECT_EQ(log_->count({" DEBUG", kTarget, "ChunkEnd 已发送 release_id=rel-a index=3"}), 1u);
}

// A chunk the cache does not hold, a directory where the file would be, unreadable texts and the
// answer kinds: nothing but the end mark with ok false, or nothing at all.
TEST_F(DcHandler, MissingChunksAndTextsThatAreNoRequest) {
  run_with_helper([&]() -> awaitable<void> {
    fs::create_directories(env_.cache.chunk_cache_path("rel-b", 2));  // a directory in the file's place
    for (uint64_t index : {1, 2}) {
      DataMsg req = DataMsg::ChunkRequest{"rel-b", index};
      send(req);
      const DataMsg only = DataMsg::ChunkEnd{"rel-b", index, false};
      EXPECT_EQ(co_await next(), only);
    }
    send_text("not json");
    send_text(R"({"t":"chunk_request","release_id":"rel-b"})");
    send_text(R"({"t":"progress","release_id":"r","done":0,"total":5})");
    send_text(R"(["chunk_end","r",1,true])");
    EXPECT_TRUE((co_await barrier()).empty()) << "the helper answered a text that is no request";
  });
  EXPECT_EQ(log_->count({" DEBUG", kTarget, "DataChannel 供片(缺片) release_id=rel-b", "ok=false"}), 2u);
  EXPECT_EQ(log_->count({" WARN", kTarget, "DataChannel 非法消息，忽略 e="}), 2u);
  EXPECT_EQ(log_->count({" WARN", kTarget, "missing field `index`"}), 1u);
  EXPECT_EQ(
      log_->count({" DEBUG", kTarget, R"(收到非请求类 DataChannel 消息: {"t":"progress","release_id":"r")"}),
      1u);
  EXPECT_EQ(log_->count({" DEBUG", kTarget, R"(收到非请求类 DataChannel 消息: ["chunk_end","r",1,true])"}),
            1u);
}

// The channel closes before the parts go out: one warning for the chunk under way (not one per part
// that can no longer go out) and one counting the requests queued behind it, nothing counts as
// served, and the handler returns at once all the same.
TEST_F(DcHandler, SendsOnAClosedChannelAreWarnedOncePerChunkAndNotCounted) {
  write_chunk(env_.cache, "rel-e", 0, pattern(3 * 3072 + 1));
  run_with_helper([&]() -> awaitable<void> {
    helper_ch_->close();
    const uint64_t served_before = kv::webrtc::served_bytes.load();
    for (int i = 0; i < 3; ++i)
      co_await kv::webrtc::handle_data_msg(R"({"t":"chunk_request","release_id":"rel-e","index":0})",
                                           helper_ch_, pending_, cached_, nullptr, env_, outboxes_);
    co_await eventually([&] { return log_->count({"发送失败"}) >= 2; }, "the two warnings");
    EXPECT_EQ(kv::webrtc::served_bytes.load(), served_before);
  });
  EXPECT_EQ(log_->count({" WARN", kTarget, "ChunkPart 发送失败 e=DataChannel 发送失败 part=0"}), 1u);
  EXPECT_EQ(log_->count({" WARN", kTarget, "ChunkEnd 发送失败 e=DataChannel 发送失败", "dropped=2"}), 1u);
  EXPECT_EQ(log_->count({"发送失败"}), 2u);
  EXPECT_EQ(log_->count({"ChunkEnd 已发送"}), 0u);
}

// The messages on a second channel up to and including the end mark of `count` chunks, and the
// arrival numbers of the end marks.
awaitable<std::pair<std::vector<DataMsg>, std::vector<uint64_t>>> until_ends(
    Queue<std::pair<uint64_t, std::string>>& q, size_t count) {
  std::vector<DataMsg> got;
  std::vector<uint64_t> ends;
  while (ends.size() < count) {
    auto [seq, text] =
        co_await receive<std::pair<uint64_t, std::string>>(q, 30s, "a message on the second channel");
    got.push_back(kv::webrtc::parse_data_msg(text));
    if (got.back().get_if<DataMsg::ChunkEnd>()) ends.push_back(seq);
  }
  co_return std::make_pair(std::move(got), std::move(ends));
}

// One page sends a burst of requests for a large chunk on its channel; another page's request,
// sent after the burst, is answered while the burst is still being served, not behind it. Every
// request of the burst is served, whole and in order.
TEST_F(DcHandler, ABurstOnOneChannelDoesNotHoldAnotherAndIsServedWhole) {
  constexpr size_t kFlood = 100;
  constexpr uint64_t kParts = 86;  // of a 256 KiB chunk
  write_chunk(env_.cache, "rel-f", 0, pattern(256 << 10, 1));
  write_chunk(env_.cache, "rel-h", 0, pattern(3000, 2));
  run_with_helper([&]() -> awaitable<void> {
    PageChannel flood = co_await open_page_channel("flood");
    for (size_t i = 0; i < kFlood; ++i)
      flood.channel->send_text(kv::webrtc::serialize_data_msg(DataMsg::ChunkRequest{"rel-f", 0}));
    // Once the first part of the flood is back, the flood's first request has been handled.
    auto [first_seq, first] = co_await receive<Arrival>(*flood.texts, 10s, "the flood's first part");
    CO_ASSERT_NE(kv::webrtc::parse_data_msg(first).get_if<DataMsg::ChunkPart>(), nullptr);
    DataMsg req = DataMsg::ChunkRequest{"rel-h", 0};
    send(req);
    auto honest = co_await until_chunk_end(0);
    const uint64_t honest_end = last_page_arrival_;
    CO_ASSERT_EQ(honest.size(), 2u);
    const DataMsg end = DataMsg::ChunkEnd{"rel-h", 0, true};
    EXPECT_EQ(honest.back(), end);

    auto [rest, flood_ends] = co_await until_ends(*flood.texts, kFlood);
    // At most the flood's chunk under way and what the stack had buffered went out before it.
    const auto before =
        std::count_if(flood_ends.begin(), flood_ends.end(), [&](uint64_t e) { return e < honest_end; });
    EXPECT_LE(before, 20) << "the honest page waited for the flood";
    size_t served = 0, refused = 0;
    uint64_t parts = 1;  // the first one above
    for (const DataMsg& m : rest) {
      if (const auto* p = m.get_if<DataMsg::ChunkPart>()) {
        EXPECT_EQ(p->part, parts % kParts) << "parts out of order";
        ++parts;
      } else if (const auto* e = m.get_if<DataMsg::ChunkEnd>()) {
        EXPECT_EQ(parts % kParts, 0u) << "an end mark in the middle of a chunk";
        ++(e->ok ? served : refused);
      }
    }
    EXPECT_EQ(served, kFlood);
    EXPECT_EQ(refused, 0u) << "a chunk the helper has was answered as missing";
    EXPECT_EQ(parts, served * kParts);
  });
}

// A page that asks for every chunk of a release at once gets every one, in the order it asked,
// never "ok false" for a chunk that is there (the bound on waiting requests leaves room for 10,000).
TEST_F(DcHandler, PipelinedRequestsAreAllServedInTheOrderAsked) {
  constexpr uint64_t kChunks = 4;
  for (uint64_t i = 0; i < kChunks; ++i) write_chunk(env_.cache, "rel-p", i, pattern(3000, i));
  for (size_t requests : {100, 1000, 10000}) {
    SCOPED_TRACE(requests);
    run_with_helper([&]() -> awaitable<void> {
      for (size_t r = 0; r < requests; ++r) {
        const DataMsg req = DataMsg::ChunkRequest{"rel-p", r % kChunks};
        co_await send_paced(req);
      }
      for (size_t r = 0; r < requests; ++r) {
        const DataMsg part = co_await next(30s);
        const auto* p = part.get_if<DataMsg::ChunkPart>();
        CO_ASSERT_NE(p, nullptr);
        CO_ASSERT_EQ(p->index, r % kChunks);
        EXPECT_TRUE(kv::base64::decode(p->data_b64) == pattern(3000, r % kChunks));
        const DataMsg end = DataMsg::ChunkEnd{"rel-p", r % kChunks, true};
        const DataMsg got_end = co_await next(30s);
        CO_ASSERT_EQ(got_end, end);
      }
    });
  }
  EXPECT_EQ(log_->count({"供片(缺片)"}), 0u);
  EXPECT_EQ(log_->count({" WARN"}), 0u);
}

// A page whose waiting requests go beyond its budget is flooding: the channel they came on is
// closed with one warning naming the page, and what it had queued is dropped; another page on the
// same helper is served all the while, and nothing is answered as missing.
TEST_F(DcHandler, AFloodingPageLosesOnlyItsOwnChannel) {
  constexpr uint64_t kFits = 20;
  const DataMsg::ChunkRequest flood_req{"rel-x", 0};
  env_.limits.max_waiting_request_bytes = kFits * (kv::webrtc::kRequestCharge + flood_req.release_id.size());
  write_chunk(env_.cache, "rel-x", 0, pattern(64 << 10, 3));
  run_with_helper([&]() -> awaitable<void> {
    PageChannel flood = co_await open_page_channel("flooder");
    flood.channel->send_text(kv::webrtc::serialize_data_msg(DataMsg::ChunkRequest{"no-such", 1}));
    co_await until_ends(*flood.texts, 1);
    std::shared_ptr<rtc::DataChannel> flood_at_helper;
    {
      std::lock_guard l(helper_channels_mu_);
      for (auto& w : helper_channels_)
        if (auto c = w.lock(); c && c->label() == "flooder") flood_at_helper = c;
    }
    CO_ASSERT_NE(flood_at_helper, nullptr);
    // Handed over in one go, as a burst that the channel delivers faster than chunks go out.
    const std::string text = kv::webrtc::serialize_data_msg(flood_req);
    const std::string flooder = "flooder";
    for (uint64_t i = 0; i < 3 * kFits; ++i)
      co_await kv::webrtc::handle_data_msg(text, flood_at_helper, pending_, cached_, nullptr, env_, outboxes_,
                                           flooder);
    flood_at_helper.reset();
    co_await eventually([&] { return !flood.channel->is_open(); }, "the flooding page's channel to close");
    // The other page is served as before.
    for (uint64_t i = 0; i < 3; ++i) {
      send(DataMsg::ChunkRequest{"rel-x", 0});
      auto got = co_await until_chunk_end(0);
      EXPECT_EQ(got.size(), 23u);
      const DataMsg end = DataMsg::ChunkEnd{"rel-x", 0, true};
      EXPECT_EQ(got.back(), end);
    }
    for (;;) {
      auto r = co_await kvtest::receive_within(*flood.texts, kvtest::scaled(100ms));
      if (!r.item) break;
      EXPECT_EQ(kv::webrtc::parse_data_msg(r.item->second).get_if<DataMsg::ChunkEnd>() &&
                    !kv::webrtc::parse_data_msg(r.item->second).get_if<DataMsg::ChunkEnd>()->ok,
                false)
          << "a chunk that is there was answered as missing";
    }
    EXPECT_EQ(outboxes_->stats().request_bytes, 0u);
  });
  EXPECT_EQ(log_->count({" WARN", kTarget, "DataChannel 请求积压超出上限，关闭通道 peer_id=flooder"}), 1u);
  EXPECT_EQ(log_->count({" WARN"}), 1u);
}

// A connection's channels beyond kMaxChannelsPerConnection are closed as they arrive, with one
// warning; the admitted ones are served. The page's first channel counts too.
TEST_F(DcHandler, ChannelsBeyondTheConnectionsCapAreClosed) {
  struct Case {
    size_t extra;  // channels opened besides the first
    size_t closed;
  };
  const Case cases[] = {{kv::webrtc::kMaxChannelsPerConnection - 1, 0},
                        {kv::webrtc::kMaxChannelsPerConnection + 2, 3}};
  write_chunk(env_.cache, "rel-n", 0, pattern(5000, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const size_t warned_before = log_->count({"DataChannel 通道数已达上限，关闭"});
    run_with_helper([&]() -> awaitable<void> {
      std::vector<std::shared_ptr<rtc::DataChannel>> extra;
      std::vector<std::shared_ptr<Queue<Arrival>>> texts;
      for (size_t i = 0; i < c.extra; ++i) {
        auto ch = page_pc_->create_data_channel("extra#" + std::to_string(i));
        auto q = std::make_shared<Queue<Arrival>>(executors().workers, 1000);
        ch->on_text([q](std::string t) {
          q->try_send(boost::system::error_code{}, Arrival{0, std::move(t)});
        });
        extra.push_back(ch);
        texts.push_back(q);
      }
      co_await eventually([&] { return helper_channels_seen_ == c.extra + 1; },
                          "the helper to see every channel");
      // Those the helper closed end on the page's side too; the others serve.
      co_await eventually(
          [&] {
            size_t open = 0;
            for (auto& ch : extra) open += ch->is_open();
            return open == c.extra - c.closed;
          },
          "the channels beyond the cap to close");
      for (size_t i = 0; i < c.extra; ++i) {
        if (!extra[i]->is_open()) continue;
        extra[i]->send_text(kv::webrtc::serialize_data_msg(DataMsg::ChunkRequest{"rel-n", 0}));
        auto [got, ends] = co_await until_ends(*texts[i], 1);
        const DataMsg end = DataMsg::ChunkEnd{"rel-n", 0, true};
        EXPECT_EQ(got.back(), end);
      }
    });
    EXPECT_EQ(log_->count({" WARN", kTarget, "DataChannel 通道数已达上限，关闭 peer_id=page", "limit=4"}) -
                  warned_before,
              c.closed > 0 ? 1u : 0u);
  }
}

// Chunk bytes read and not yet sent are charged to the page (all its channels) and to the session;
// past a budget, that page's chunks wait their turn and are all served in the end, whole.
TEST_F(DcHandler, ChunkBytesHeldStayWithinThePagesAndTheSessionsBudgets) {
  constexpr size_t kChunk = 1 << 20;
  struct Case {
    uint64_t page_limit, session_limit;
  };
  const Case cases[] = {{kChunk, 8 * kChunk}, {4 * kChunk, 2 * kChunk}};
  for (uint64_t i = 0; i < 3; ++i) write_chunk(env_.cache, "rel-b", i, pattern(kChunk, i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_limit);
    env_.limits.max_page_chunk_bytes = c.page_limit;
    env_.limits.max_session_chunk_bytes = c.session_limit;
    outboxes_ = std::make_shared<kv::webrtc::Outboxes>(std::make_shared<kv::webrtc::ChunkBuffers>());
    run_with_helper([&]() -> awaitable<void> {
      // Page "a" on three channels, page "b" on one: each asks for every chunk.
      std::vector<PageChannel> channels;
      for (const char* label : {"a#1", "a#2", "a#3"}) channels.push_back(co_await open_page_channel(label));
      for (auto& ch : channels)
        for (uint64_t i = 0; i < 3; ++i)
          ch.channel->send_text(kv::webrtc::serialize_data_msg(DataMsg::ChunkRequest{"rel-b", i}));
      for (uint64_t i = 0; i < 3; ++i) send(DataMsg::ChunkRequest{"rel-b", i});
      for (uint64_t i = 0; i < 3; ++i) {
        auto got = co_await until_chunk_end(i, 30s);
        EXPECT_EQ(got.size(), 343u);
      }
      for (auto& ch : channels) {
        auto [got, ends] = co_await until_ends(*ch.texts, 3);
        EXPECT_EQ(got.size(), 3 * 343u);
        for (const DataMsg& m : got)
          if (const auto* e = m.get_if<DataMsg::ChunkEnd>()) {
            EXPECT_TRUE(e->ok);
          }
      }
      const auto stats = outboxes_->stats();
      EXPECT_LE(stats.peak_page_chunk_bytes, c.page_limit);
      EXPECT_LE(stats.peak_chunk_bytes, c.session_limit);
      EXPECT_GE(stats.peak_chunk_bytes, kChunk);
      EXPECT_EQ(stats.chunk_bytes, 0u);
    });
  }
}

// A channel's resources go when it closes, not with its connection: 100 rounds of open, ask,
// close leave neither the helper's side of the channels nor their queues behind.
TEST_F(DcHandler, AClosedChannelIsFreedWithoutItsConnection) {
  write_chunk(env_.cache, "rel-c", 0, pattern(64 << 10, 5));
  run_with_helper([&]() -> awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      PageChannel pc = co_await open_page_channel("cycle#" + std::to_string(i));
      pc.channel->send_text(kv::webrtc::serialize_data_msg(DataMsg::ChunkRequest{"rel-c", 0}));
      co_await until_ends(*pc.texts, 1);
      pc.channel->close();
      // The helper sees the close before the next channel comes (a page opens one at a time).
      std::shared_ptr<rtc::DataChannel> at_helper;
      {
        std::lock_guard l(helper_channels_mu_);
        at_helper = helper_channels_.back().lock();
      }
      if (at_helper)
        co_await eventually([&] { return !at_helper->is_open(); }, "the helper to see the close");
    }
    // Every cycled channel is released at the helper (only the first channel stays), and the
    // page's next request finds the queues of the closed ones gone. Asked again until then: a
    // channel's end reaches the helper a moment after the page's close.
    auto freed = [&] {
      std::lock_guard l(helper_channels_mu_);
      size_t alive = 0;
      for (auto& w : helper_channels_) alive += !w.expired();
      return alive == 1 && outboxes_->stats().queues == 1;
    };
    for (int tries = 0; !freed() && tries < 200; ++tries) {
      send(DataMsg::ChunkRequest{"rel-c", 0});
      co_await until_chunk_end(0);
      asio::steady_timer t(co_await asio::this_coro::executor, kvtest::scaled(50ms));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_TRUE(freed()) << "closed channels are still held";
  });
}

// An answer longer than a data-channel message may be is dropped with one warning: the channel
// stays, and the page's next ordinary request is answered.
TEST_F(DcHandler, AnAnswerTooLargeToSendIsDroppedAndTheChannelGoesOn) {
  struct Case {
    size_t id_length;
    bool answered;  // its chunk_end (ok false: no such file) fits a message
  };
  const Case cases[] = {{65400, true}, {65488, false}};
  write_chunk(env_.cache, "rel-o", 0, pattern(100, 6));
  run_with_helper([&]() -> awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id_length);
      const std::string id(c.id_length, 'r');
      send(DataMsg::ChunkRequest{id, 7});
      send(DataMsg::ChunkRequest{"rel-o", 0});
      auto got = co_await until_chunk_end(0);
      if (c.answered) {
        CO_ASSERT_EQ(got.size(), 3u);
        const DataMsg missing = DataMsg::ChunkEnd{id, 7, false};
        EXPECT_EQ(got.front(), missing);
      } else {
        EXPECT_EQ(got.size(), 2u);
      }
      const DataMsg end = DataMsg::ChunkEnd{"rel-o", 0, true};
      EXPECT_EQ(got.back(), end);
    }
    EXPECT_TRUE(helper_ch_->is_open());
  });
  EXPECT_EQ(log_->count({" WARN", kTarget, "DataChannel 应答超出消息上限，丢弃", "bytes=65542", "limit=65536",
                         "peer_id=kevantor-chunks"}),
            1u);
}

// A channel that makes no progress for the stall limit is given up: the chunk under way costs one
// warning (not one per part), the requests queued behind it go with one more warning that counts
// them, and the channel is closed. A stall limit of 0 gives up at the first wait, standing in for a
// page that stopped reading (the drain produces parts far faster than the channel carries them).
TEST_F(DcHandler, AStalledChannelIsGivenUpWithOneWarningPerChunk) {
  constexpr uint64_t kRequests = 10;
  env_.limits.stall_limit = 0ms;
  write_chunk(env_.cache, "rel-s", 0, pattern(1 << 20, 5));
  run_with_helper([&]() -> awaitable<void> {
    const DataMsg req = DataMsg::ChunkRequest{"rel-s", 0};
    for (uint64_t i = 0; i < kRequests; ++i) send(req);
    co_await eventually([&] { return log_->count({"发送失败"}) > 0; }, "the helper to give the channel up");
    co_await eventually([&] { return !helper_ch_->is_open(); }, "the helper to close the stalled channel");
  });
  // Every request either went out whole with its end mark, was the one under way, or is counted
  // in the warning of the dropped ones.
  const std::string text = log_->text();
  uint64_t dropped = 0;
  for (size_t at = text.find(" dropped="); at != std::string::npos; at = text.find(" dropped=", at + 1))
    dropped += std::stoull(text.substr(at + 9));
  EXPECT_EQ(log_->count({" WARN", kTarget, "ChunkPart 发送失败 e=DataChannel 发送失败 part="}) +
                log_->count({"ChunkEnd 已发送"}) + dropped,
            kRequests);
  EXPECT_LE(log_->count({" WARN", kTarget, "ChunkPart 发送失败 e=DataChannel 发送失败 part="}), 1u);
  EXPECT_LE(log_->count({" WARN", kTarget, "ChunkEnd 发送失败"}), 1u);
  EXPECT_LT(log_->count({"ChunkEnd 已发送"}), kRequests);
}

// Files that cannot be read as a chunk are answered like a missing chunk, and the channel goes on.
TEST_F(DcHandler, UnreadableChunkFilesAnswerOkFalse) {
  write_chunk(env_.cache, "rel-u", 9, pattern(10));
  const fs::path dir = env_.cache.release_dir("rel-u");
#if !defined(__SANITIZE_ADDRESS__)
  {
    // Sparse: 1 TiB on disk costs nothing, but it can be neither held nor allocated.
    std::ofstream(dir / "000001.part").put('x');
    fs::resize_file(dir / "000001.part", uint64_t{1} << 40);
  }
#endif
  fs::create_directories(dir / "000002.part");  // a directory in the file's place
  // A FIFO would keep a blocking open waiting for a writer for ever; /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir / "000003.part").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "000004.part");
  {
    // One byte beyond the largest chunk the helper serves.
    std::ofstream(dir / "000005.part").put('x');
    fs::resize_file(dir / "000005.part", kv::webrtc::kMaxHelperChunkBytes + 1);
  }
  run_with_helper([&]() -> awaitable<void> {
    for (uint64_t index : {1, 2, 3, 4, 5}) {
      DataMsg req = DataMsg::ChunkRequest{"rel-u", index};
      send(req);
      const DataMsg only = DataMsg::ChunkEnd{"rel-u", index, false};
      EXPECT_EQ(co_await next(), only) << index;
    }
    DataMsg req = DataMsg::ChunkRequest{"rel-u", 9};
    send(req);
    auto got = co_await until_chunk_end(9);
    EXPECT_EQ(got.size(), 2u);
  });
}

DataMsg put(std::string release_id, uint64_t index, uint64_t part, uint64_t total,
            const std::vector<uint8_t>& data) {
  return DataMsg::CachePut{std::move(release_id), index, part, total, kv::base64::encode(data)};
}
DataMsg end_of(std::string release_id, uint64_t index, uint64_t total) {
  return DataMsg::CacheEnd{std::move(release_id), index, total};
}

TEST_F(DcHandler, WriteBacksAreStoredOnlyWhenEveryPartArrived) {
  const auto p0 = pattern(3072, 1), p1 = pattern(1000, 2), p2 = pattern(10, 3), late = pattern(7, 4);
  (*cached_)["rel/w"] = {1, 5};
  run_with_helper([&]() -> awaitable<void> {
    // Parts out of order, a stray part beyond the slots, a part replaced, and a cache_end whose
    // total says otherwise: the chunk is part 0 then part 1 as they stand at the end.
    send(put("rel/w", 3, 1, 2, late));
    send(put("rel/w", 3, 2, 2, p2));  // beyond the two slots: dropped
    send(put("rel/w", 3, 0, 2, p0));
    send(put("rel/w", 3, 1, 2, p1));
    send(end_of("rel/w", 3, 7));
    // A later, larger total grows the entry; it is stored only once all three are there.
    send(put("rel/w", 4, 0, 2, p0));
    send(put("rel/w", 4, 2, 3, p2));
    send(end_of("rel/w", 4, 3));  // slot 1 empty: dropped
    send(end_of("rel/w", 4, 3));  // nothing left: no event
    // An entry without slots, and bad base64 (no padding).
    send(put("rel/w", 6, 0, 0, p0));
    send(end_of("rel/w", 6, 0));
    send_text(R"({"t":"cache_put","release_id":"rel/w","index":7,"part":0,"total":1,"data_b64":"QQ"})");
    send(end_of("rel/w", 7, 1));
    // The release id ".." writes into "__" inside the cache; an empty part (no data_b64) counts.
    send(put("..", 1, 0, 2, p2));
    send_text(R"({"t":"cache_put","release_id":"..","index":1,"part":1,"total":2})");
    send(end_of("..", 1, 2));
    EXPECT_TRUE((co_await barrier()).empty()) << "the helper answered a write-back";
  });
  std::vector<uint8_t> chunk3 = p0;
  chunk3.insert(chunk3.end(), p1.begin(), p1.end());
  EXPECT_EQ(file_bytes(env_.cache.chunk_cache_path("rel/w", 3)), chunk3);
  EXPECT_EQ(file_bytes(env_.cache.dir() / "__" / "000001.part"), p2);
  for (uint64_t index : {4, 6, 7})
    EXPECT_FALSE(fs::exists(env_.cache.chunk_cache_path("rel/w", index))) << index;
  for (const auto& entry : fs::directory_iterator(env_.cache.release_dir("rel/w")))
    EXPECT_EQ(entry.path().extension(), ".part") << "a temporary was left: " << entry.path();
  EXPECT_FALSE(fs::exists(env_.cache.dir().parent_path() / "000001.part"));

  const kv::webrtc::CachedChunks expected{{"rel/w", {1, 3, 5}}, {"..", {1}}};
  EXPECT_EQ(*cached_, expected);
  EXPECT_EQ(cache_updates_, 2);
  EXPECT_TRUE(pending_->entries.empty());
  EXPECT_EQ(pending_->bytes_held, 0u);

  EXPECT_EQ(log_->count({" INFO", kTarget, "网页回写 cache 落盘 release_id=rel/w index=3 bytes=4072"}), 1u);
  EXPECT_EQ(log_->count({" INFO", kTarget, "网页回写 cache 落盘 release_id=.. index=1 bytes=10"}), 1u);
  EXPECT_EQ(log_->count({" WARN", kTarget, "CacheEnd 分片不齐，丢弃 release_id=rel/w index=4 got=2 total=3"}),
            1u);
  EXPECT_EQ(log_->count({" WARN", kTarget, "CacheEnd 分片不齐，丢弃 release_id=rel/w index=6 got=0 total=0"}),
            1u);
  EXPECT_EQ(log_->count({"CacheEnd 分片不齐"}), 2u);
  EXPECT_EQ(log_->count({" WARN", kTarget, "CachePut base64 解码失败 e="}), 1u);
}

// A replaced chunk file keeps its index listed once and still announces the change.
TEST_F(DcHandler, AWriteBackOverACachedChunkReplacesIt) {
  write_chunk(env_.cache, "rel-c", 0, pattern(100));
  (*cached_)["rel-c"] = {0};
  const auto fresh = pattern(50, 9);
  run_with_helper([&]() -> awaitable<void> {
    send(put("rel-c", 0, 0, 1, fresh));
    send(end_of("rel-c", 0, 1));
    co_await barrier();
  });
  EXPECT_EQ(file_bytes(env_.cache.chunk_cache_path("rel-c", 0)), fresh);
  EXPECT_EQ((*cached_)["rel-c"], std::vector<uint64_t>{0});
  EXPECT_EQ(cache_updates_, 1);
}

// What a hostile page can make the helper hold is bounded: a total of 2^64 - 1 allocates nothing,
// and many entries stop at the session's byte bound with a warning; the helper keeps serving.
TEST_F(DcHandler, WriteBackMemoryIsBounded) {
  constexpr uint64_t kMaxParts = (10 * 1024 * 1024 + 3071) / 3072;  // the largest chunk in parts
  constexpr uint64_t kMaxHeld = 64u << 20;
  const auto part = pattern(3072), small = pattern(300);
  write_chunk(env_.cache, "rel-d", 0, pattern(10000));
  run_with_helper([&]() -> awaitable<void> {
    send(put("rel-d", 9, 0, UINT64_MAX, part));
    send(put("rel-d", 9, 0, kMaxParts + 1, part));
    co_await barrier();
    EXPECT_TRUE(pending_->entries.empty()) << "a total beyond the largest chunk made an entry";

    // Distinct keys, each as large as a chunk may be: the session's bound stops them, the oldest
    // going first, a batch at a time.
    for (uint64_t i = 0; i < 10000; ++i) {
      DataMsg m = put("flood", i, 0, kMaxParts, small);
      co_await send_paced(m);
    }
    // The page's sends are paced by its own buffer only: most of the flood may still wait for
    // the helper (tens of seconds of work under a sanitizer on a loaded machine).
    co_await barrier(120s);
    EXPECT_LE(pending_->bytes_held, kMaxHeld);
    uint64_t slots = 0, data = 0;
    for (const auto& [key, entry] : pending_->entries) {
      EXPECT_LE(entry.slots.size(), kMaxParts);
      slots += entry.slots.size();
      for (const auto& s : entry.slots) data += s ? s->size() : 0;
    }
    EXPECT_GT(pending_->entries.size(), 100u);
    EXPECT_LT(pending_->entries.size(), 10000u);
    EXPECT_LE(slots * sizeof(std::optional<std::vector<uint8_t>>) + data, kMaxHeld);
    EXPECT_TRUE(pending_->entries.contains({"flood", 9999}));
    EXPECT_FALSE(pending_->entries.contains({"flood", 0}));

    // Still serving, and a cache_end still frees what its entry held.
    DataMsg req = DataMsg::ChunkRequest{"rel-d", 0};
    send(req);
    auto got = co_await until_chunk_end(0);
    EXPECT_EQ(got.size(), 5u);
    const uint64_t held = pending_->bytes_held;
    send(end_of("flood", 9999, kMaxParts));
    co_await barrier();
    EXPECT_LT(pending_->bytes_held, held);
  });
  EXPECT_EQ(log_->count({"CachePut 回写缓存已满，丢弃"}), 0u);
  const size_t batches = log_->count({" WARN", kTarget, "CachePut 回写缓存已满，淘汰最旧条目 evicted="});
  EXPECT_GE(batches, 1u);
  EXPECT_LT(batches, 100u) << "one warning per evicted entry";
}

// When the write-backs' bytes reach the bound, the entries put least recently go first: a page's
// abandoned write-back makes room for another's, even when it was begun earlier.
TEST_F(DcHandler, FullWriteBackMemoryEvictsTheLeastRecentlyPut) {
  env_.limits.max_pending_bytes = 16000;
  const auto a0 = pattern(2000, 1), a1 = pattern(2000, 2), b0 = pattern(6000, 3), c0 = pattern(6000, 4);
  run_with_helper([&]() -> awaitable<void> {
    send(put("A", 0, 0, 2, a0));
    send(put("B", 0, 0, 2, b0));  // never completed
    send(put("A", 0, 1, 2, a1));  // A is now the more recent
    send(put("C", 0, 0, 1, c0));  // does not fit: B goes
    send(end_of("A", 0, 2));
    send(end_of("B", 0, 2));
    send(end_of("C", 0, 1));
    co_await barrier();
  });
  std::vector<uint8_t> a = a0;
  a.insert(a.end(), a1.begin(), a1.end());
  EXPECT_EQ(file_bytes(env_.cache.chunk_cache_path("A", 0)), a);
  EXPECT_EQ(file_bytes(env_.cache.chunk_cache_path("C", 0)), c0);
  EXPECT_FALSE(fs::exists(env_.cache.release_dir("B")));
  EXPECT_EQ(log_->count({" WARN", kTarget, "CachePut 回写缓存已满，淘汰最旧条目 evicted=1"}), 1u);
  EXPECT_EQ(log_->count({"CacheEnd 分片不齐"}), 0u);
  EXPECT_TRUE(pending_->entries.empty());
  EXPECT_TRUE(pending_->by_age.empty());
  EXPECT_EQ(pending_->bytes_held, 0u);
}

// Write-backs create at most the session's bound of new release directories; writing into a
// directory that exists costs nothing.
TEST_F(DcHandler, WriteBacksCreateABoundedNumberOfReleaseDirectories) {
  env_.limits.max_new_release_dirs = 2;
  fs::create_directories(env_.cache.release_dir("old"));
  const auto bytes = pattern(10);
  run_with_helper([&]() -> awaitable<void> {
    for (const char* id : {"n1", "n2", "n3", "old", "n1"}) {
      send(put(id, 0, 0, 1, bytes));
      send(end_of(id, 0, 1));
    }
    co_await barrier();
  });
  for (const char* id : {"n1", "n2", "old"})
    EXPECT_TRUE(fs::exists(env_.cache.chunk_cache_path(id, 0))) << id;
  EXPECT_FALSE(fs::exists(env_.cache.release_dir("n3")));
  EXPECT_EQ(log_->count({" WARN", kTarget, "回写新建目录数已达上限，丢弃 release_id=n3 index=0 limit=2"}),
            1u);
  EXPECT_EQ(cache_updates_, 4);
  EXPECT_FALSE(cached_->contains("n3"));
}

// A download the page asks for: the release from the fake tracker into the downloads directory,
// with two progress messages and done, and nothing recorded in a local store.
class DcHandlerDownload : public DcHandler {
 protected:
  void start_tracker(std::string script = {}) {
    FakeTracker::Options o;
    o.args = {"--gen-release", "rel-1,app=App,version=1.0,size=100000,chunk_size=40000",
              "--token",       "T1",
              "--export-dir",  (dir_ / "export").string()};
    o.script = std::move(script);
    tracker_.emplace(std::move(o));
    fs::create_directories(dir_ / "data");
    ::setenv("KEVANTOR_P2P_DATA", (dir_ / "data").c_str(), 1);
    kv::app::Config config;
    config.device_id = "unused";
    config.token = "T1";
    config.tracker = tracker_->url();
    kv::app::save_config(config);
  }
  void TearDown() override {
    // An abandoned download may still be in the step it was in: none may be at work as the process
    // exits.
    EXPECT_TRUE(kv::webrtc::wait_for_page_downloads(kvtest::scaled(std::chrono::seconds(30))));
    ::unsetenv("KEVANTOR_P2P_DATA");
    tracker_.reset();
    DcHandler::TearDown();
  }
  std::optional<FakeTracker> tracker_;
};

TEST_F(DcHandlerDownload, ProgressThenDoneAndTheBundleInDownloads) {
  start_tracker();
  run_with_helper([&]() -> awaitable<void> {
    DataMsg req = DataMsg::Download{"rel-1"};
    send(req);
    const DataMsg start = DataMsg::Progress{"rel-1", 0, 3};
    EXPECT_EQ(co_await next(30s), start);
    const DataMsg finish = DataMsg::Progress{"rel-1", 3, 3};
    EXPECT_EQ(co_await next(60s), finish);
    // After the last chunk: the bundle's check, the move into downloads/ and the seed registration.
    const DataMsg done = DataMsg::Done{"rel-1", (env_.downloads_dir / "App-1.0.bin").string()};
    EXPECT_EQ(co_await next(30s), done);
  });
  EXPECT_EQ(file_bytes(env_.downloads_dir / "App-1.0.bin"), file_bytes(dir_ / "export" / "rel-1.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "state.db"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "identity.proto"));
}

// Ctrl-C while a page's download waits for a slow tracker: the handler gives the download up
// within the flag's period, the page gets an error, and no bundle (whole or partial) appears.
TEST_F(DcHandlerDownload, StopAbandonsTheDownload) {
  start_tracker(R"({"chunk": [{"pass": true, "delay": 30, "repeat": 100}]})");
  env_.stop_flag = std::make_shared<std::atomic<bool>>(false);
  run_with_helper([&]() -> awaitable<void> {
    DataMsg req = DataMsg::Download{"rel-1"};
    send(req);
    const DataMsg start = DataMsg::Progress{"rel-1", 0, 3};
    EXPECT_EQ(co_await next(30s), start);
    env_.stop_flag->store(true);
    const auto stopped = std::chrono::steady_clock::now();
    DataMsg last = co_await next(5s);
    // Given up, and said so, within a generous bound (not a speed check) of the flag's period.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
    const auto* error = last.get_if<DataMsg::Error>();
    CO_ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "下载已取消: helper 正在退出");
    // The handler returned: the next request is answered.
    EXPECT_TRUE((co_await barrier()).empty());
  });
  EXPECT_TRUE(fs::is_empty(env_.downloads_dir));
}

// An unknown release fails at the manifest (only an error); chunks that cannot be had fail the
// download itself (progress 0, then the error).
TEST_F(DcHandlerDownload, FailuresAnswerWithTheErrorChain) {
  start_tracker(R"({"chunk": [{"status": 404, "body": "gone", "repeat": 100}]})");
  run_with_helper([&]() -> awaitable<void> {
    DataMsg unknown = DataMsg::Download{"rel-unknown"};
    send(unknown);
    DataMsg first = co_await next(30s);
    const auto* error = first.get_if<DataMsg::Error>();
    CO_ASSERT_NE(error, nullptr);
    EXPECT_TRUE(starts_with(error->message, "下载 manifest 失败: HTTP 404 Not Found")) << error->message;

    DataMsg req = DataMsg::Download{"rel-1"};
    send(req);
    const DataMsg start = DataMsg::Progress{"rel-1", 0, 3};
    EXPECT_EQ(co_await next(30s), start);
    DataMsg last = co_await next(60s);
    error = last.get_if<DataMsg::Error>();
    CO_ASSERT_NE(error, nullptr);
    // The whole chain on one line, outermost first.
    EXPECT_TRUE(
        starts_with(error->message, "分片 0 所有来源均失败: 中心取片失败: HTTP 404 Not Found index=0"))
        << error->message;
    EXPECT_TRUE((co_await barrier()).empty());
  });
  EXPECT_FALSE(fs::exists(env_.downloads_dir / "App-1.0.bin"));
}

}  // namespace
