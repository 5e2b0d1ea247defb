// Pages (node-datachannel) that close their connection in the middle of a transfer, as a closed
// tab does, against our connection on an executor run by one thread (as the signalling session's
// is), which releases the connection on that thread once the end shows. A heartbeat timer on that
// executor measures how long it was kept from running: a teardown must never hold it, not even
// one whose pipeline cannot stop (a GStreamer streaming thread stuck, as usrsctp's deadlock
// leaves one). Our own two connections in one process would not do here: a connection of ours
// that closes tells its peer nothing (its pipeline stops before SCTP's abort leaves), so the end
// would only show when ICE's checks fail, after half a minute.
#include <gst/gst.h>

#include <condition_variable>

#include "scenarios.hpp"

namespace {

using namespace rtctest;
using Clock = std::chrono::steady_clock;

// Every line the layer logs (info and above), kept for the test to read.
struct Logs {
  struct Line {
    rtc::LogLevel level;
    std::string target, text;
  };
  std::mutex mu;
  std::vector<Line> lines;

  static std::shared_ptr<Logs> install() {
    auto logs = std::make_shared<Logs>();
    rtc::set_log_handler(
        [logs](rtc::LogLevel level, std::string_view target, std::string_view text) {
          std::lock_guard l(logs->mu);
          logs->lines.push_back(Line{level, std::string(target), std::string(text)});
        },
        rtc::LogLevel::info);
    return logs;
  }
  std::vector<std::string> at(rtc::LogLevel level) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.level == level) out.push_back(line.target + ": " + line.text);
    return out;
  }
  bool has(rtc::LogLevel level, std::string_view part) {
    for (const auto& t : at(level))
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

// Keeps the largest gap between runs of a 5 ms timer on `io`.
struct Heartbeat {
  std::atomic<bool> stop{false}, stopped{false};
  std::atomic<std::int64_t> worst_us{0};
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  // Gaps count only while measuring, from the later of the last run and the start of measuring.
  std::atomic<bool> measuring{false};
  std::atomic<Clock::rep> from{0};

  void measure() {
    from = Clock::now().time_since_epoch().count();
    measuring = true;
  }
  void pause() { measuring = false; }

  void start(asio::io_context& io) {
    asio::co_spawn(
        io,
        [this, &io]() -> asio::awaitable<void> {
          asio::steady_timer t(io);
          auto last = Clock::now();
          while (!stop) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
            const auto now = Clock::now();
            const auto since = std::max(last, Clock::time_point(Clock::duration(from.load())));
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
            if (measuring && gap > worst_us) worst_us = gap;
            last = now;
            this->last = now.time_since_epoch().count();
          }
          stopped = true;
        },
        asio::detached);
  }
  std::chrono::milliseconds worst() const { return std::chrono::milliseconds(worst_us.load() / 1000); }
  // How long the timer has not run now, while measuring.
  Clock::duration silent() const {
    if (!measuring) return {};
    const auto since = std::max(Clock::time_point(Clock::duration(last.load())),
                                Clock::time_point(Clock::duration(from.load())));
    return Clock::now() - since;
  }
};

// Makes our next pipeline unable to stop: a probe on its sctpenc's source pad holds
// the pad's streaming thread (and with it the pad's stream lock, which deactivating the pad
// waits for) from the moment it is armed until it is released, as a usrsctp thread stuck in a
// deadlock holds it. The pipeline is recognised as the first one that webrtcbin joins after
// `expect_pipeline()`; its sctpenc by the element-added signals of its bins.
class StuckStop {
 public:
  StuckStop() {
    g_type_class_unref(g_type_class_ref(GST_TYPE_BIN));
    added_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    deep_ = g_signal_lookup("deep-element-added", GST_TYPE_BIN);
    added_hook_ = g_signal_add_emission_hook(added_, 0, &StuckStop::on_added, this, nullptr);
    deep_hook_ = g_signal_add_emission_hook(deep_, 0, &StuckStop::on_deep_added, this, nullptr);
  }
  void stop_watching() {
    g_signal_remove_emission_hook(added_, added_hook_);
    g_signal_remove_emission_hook(deep_, deep_hook_);
  }

  void expect_pipeline() {
    std::lock_guard l(mu_);
    watching_ = true;
  }
  bool probed() {
    std::lock_guard l(mu_);
    return probed_;
  }
  void arm() {
    std::lock_guard l(mu_);
    armed_ = true;
  }
  bool holding() {
    std::lock_guard l(mu_);
    return holding_;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static gboolean on_added(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<StuckStop*>(data);
    if (n < 2) return TRUE;
    auto* bin = g_value_get_object(&values[0]);
    auto* element = g_value_get_object(&values[1]);
    std::lock_guard l(self->mu_);
    if (self->watching_ && GST_IS_PIPELINE(bin) && element &&
        g_strcmp0(G_OBJECT_TYPE_NAME(element), "GstWebRTCBin") == 0) {
      self->watching_ = false;
      self->pipeline_ = bin;
    }
    return TRUE;
  }

  static gboolean on_deep_added(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<StuckStop*>(data);
    if (n < 3) return TRUE;
    auto* bin = g_value_get_object(&values[0]);
    auto* element = GST_ELEMENT(g_value_get_object(&values[2]));
    {
      std::lock_guard l(self->mu_);
      if (bin != self->pipeline_ || self->probed_ || !element) return TRUE;
      GstElementFactory* f = gst_element_get_factory(element);
      if (!f || g_strcmp0(GST_OBJECT_NAME(f), "sctpenc") != 0) return TRUE;
      self->probed_ = true;
    }
    GstPad* src = gst_element_get_static_pad(element, "src");
    if (src) {
      gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        &StuckStop::on_buffer, self, nullptr);
      gst_object_unref(src);
    }
    return TRUE;
  }

  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<StuckStop*>(data);
    std::unique_lock l(self->mu_);
    if (!self->armed_) return GST_PAD_PROBE_OK;
    self->holding_ = true;
    self->cv_.wait(l, [&] { return self->released_; });
    self->holding_ = false;
    return GST_PAD_PROBE_OK;
  }

  guint added_ = 0, deep_ = 0;
  gulong added_hook_ = 0, deep_hook_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool watching_ = false, probed_ = false, armed_ = false, holding_ = false, released_ = false;
  gpointer pipeline_ = nullptr;
};

// Runs `body` on an io_context run by one thread of its own, and fails
// the test when it throws or does not end within `limit` (scaled).
template <class Body>
void run_on_one_thread(Body body, std::chrono::seconds limit) {
  const auto bound = kvtest::scaled(limit);
  asio::io_context io;
  std::promise<std::exception_ptr> done;
  auto fut = done.get_future();
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { done.set_value(e); });
  std::thread t([&] { io.run(); });
  if (fut.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the test did not end within " << bound.count() << " ms";
    io.stop();
  } else if (auto e = fut.get()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << "exception: " << x.what();
    }
  }
  t.join();
}

// Sleeps on the caller's executor until `cond` holds or `limit` (scaled) passed.
template <class Cond>
asio::awaitable<bool> until(Cond cond, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = Clock::now() + kvtest::scaled(limit);
  while (!cond()) {
    if (Clock::now() > end) co_return false;
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The sender of one page: paces 16 KiB texts on the channel until a send or a wait fails.
struct Sender {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sent{0};
  std::string error;
};

std::shared_ptr<Sender> start_sending(asio::any_io_executor ex, std::shared_ptr<rtc::DataChannel> dc) {
  auto sender = std::make_shared<Sender>();
  asio::co_spawn(
      ex,
      [dc, sender]() -> asio::awaitable<void> {
        const std::string msg = pattern(3, 16 << 10);
        try {
          for (;;) {
            if (dc->buffered_amount() >= (1u << 20)) co_await dc->wait_buffered_below(256u << 10);
            dc->send_text(msg);
            sender->sent += msg.size();
          }
        } catch (const rtc::Error& e) {
          sender->error = e.what();
        }
        sender->done = true;
      },
      asio::detached);
  return sender;
}

// One page: connected, sinking what we send, our sender running. Returns once some data went.
asio::awaitable<std::shared_ptr<Sender>> page_receiving(Session& s) {
  co_await s.start();
  co_await s.connect_as_offerer();
  s.js({{"op", "sink"}, {"count", 1 << 30}});
  co_await s.expect("js", "sinking", 10s);
  auto sender = start_sending(co_await asio::this_coro::executor, s.dc);
  if (!co_await until([&] { return sender->sent >= (2u << 20) || sender->done; }, 30s))
    throw std::runtime_error("nothing was sent");
  co_return sender;
}

// The page closes its connection; our side waits for the end and releases the connection on
// this thread, as the session does. Returns the states seen.
asio::awaitable<std::string> page_closes(Session& s) {
  s.js({{"op", "close_pc"}});
  std::string states;
  for (const auto& e : s.skipped)
    if (e.src == "rtc" && e.kind == "state") states += e.data + " ";
  for (;;) {
    Event e = co_await s.expect("rtc", "state", 30s);
    states += e.data + " ";
    if (e.data == "closed" || e.data == "failed") break;
  }
  s.pc.reset();
  co_return states;
}

struct RtcPageClose : ::testing::Test {
  void SetUp() override { logs = Logs::install(); }
  void TearDown() override {
    rtc::set_log_handler({});
    if (HasFailure()) {
      std::lock_guard l(logs->mu);
      for (const auto& line : logs->lines)
        if (line.level <= rtc::LogLevel::warn)
          std::fprintf(stderr, "[%d %s] %s\n", int(line.level), line.target.c_str(), line.text.c_str());
    }
  }
  std::shared_ptr<Logs> logs;
};

}  // namespace

// Pages close their connection in the middle of a transfer, one after another, and the teardown
// of one cannot stop its pipeline at all: our executor keeps running throughout (before, it was
// held for as long as the pipeline did not stop: for ever with usrsctp's deadlock), every pending
// send ends, that pipeline is logged and left, the pages after it are served as before, and
// prepare_for_exit returns with it still stuck.
TEST_F(RtcPageClose, TeardownsNeverHoldTheOwnersExecutor) {
  constexpr int kRounds = 8, kStuckRound = 2;
  const auto gap_bound = kvtest::scaled(1s);
  Heartbeat beat;
  {
    asio::io_context unused;
    rtc::Api initialises_gstreamer(unused.get_executor());  // before StuckStop reaches into it
  }
  // Never freed: its probe stays on a pad that GStreamer may still push through once let go.
  static StuckStop* const kept = new StuckStop;
  StuckStop& stuck = *kept;
  // An old-style teardown holds the executor until the stuck thread is let go: the test lets it go
  // once the executor was held three times the bound, so that it fails instead of hanging.
  std::atomic<bool> over{false};
  std::thread rescue([&] {
    while (!over) {
      std::this_thread::sleep_for(20ms);
      if (beat.silent() > 3 * gap_bound) stuck.release();
    }
  });
  run_on_one_thread(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        beat.start(io);
        for (int round = 0; round < kRounds; ++round) {
          SCOPED_TRACE(round);
          const bool stuck_round = round == kStuckRound;
          Session s(io.get_executor(), "ndc");
          if (stuck_round) stuck.expect_pipeline();
          auto sender = co_await page_receiving(s);
          if (stuck_round) {
            CO_ASSERT(stuck.probed());  // else our sctpenc was not found
            stuck.arm();
            CO_ASSERT(co_await until([&] { return stuck.holding(); }, 10s));
          }
          beat.measure();  // from here to the end of the round (starting and ending node is not ours)
          const auto t0 = Clock::now();
          const std::string states = co_await page_closes(s);
          EXPECT_TRUE(co_await until([&] { return sender->done.load(); }, 30s))
              << "the pending send never ended";
          EXPECT_NE(states.find("connected "), std::string::npos) << states;
          if (stuck_round) {
            // The layer gives a stop 5 s.
            EXPECT_TRUE(co_await until(
                [&] { return logs->has(rtc::LogLevel::warn, "did not stop within 5 s: left running"); }, 15s))
                << "the stuck pipeline was not reported";
          }
          std::fprintf(stderr, "round %d: %s after %.3f s (%s), the executor held at most %lld ms\n", round,
                       states.c_str(), std::chrono::duration<double>(Clock::now() - t0).count(),
                       sender->error.c_str(), static_cast<long long>(beat.worst().count()));
          beat.pause();
        }
        beat.stop = true;
      },
      300s);
  EXPECT_LT(beat.worst(), gap_bound) << "our executor was held";
  EXPECT_TRUE(logs->has(rtc::LogLevel::warn, "did not stop within 5 s: left running"));

  // Nothing of the layer is in use now but the stuck pipeline: prepare_for_exit does not wait for it.
  const auto t0 = Clock::now();
  rtc::prepare_for_exit();
  EXPECT_LT(Clock::now() - t0, kvtest::scaled(10s));
  EXPECT_TRUE(logs->has(rtc::LogLevel::warn, "did not stop: GStreamer's tasks are not waited for"));
  // Let go, the pipeline stops after all.
  stuck.release();
  const auto end = Clock::now() + kvtest::scaled(30s);
  while (!logs->has(rtc::LogLevel::info, "stopped after all") && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs->has(rtc::LogLevel::info, "stopped after all"));
  over = true;
  rescue.join();
  stuck.stop_watching();
}

// A page that closes its connection in the usual way (a closed tab) makes the elements of our
// pipeline report errors ("sctpenc0: Could not write to resource."): consequences of the end,
// logged at debug level, never as an ERROR. Pages closing while we send, and idle ones.
TEST_F(RtcPageClose, AnOrdinaryCloseLogsNoError) {
  run_on_one_thread(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        for (const bool sending : {true, false, true}) {
          SCOPED_TRACE(sending);
          Session s(io.get_executor(), "ndc");
          std::shared_ptr<Sender> sender;
          if (sending) {
            sender = co_await page_receiving(s);
          } else {
            co_await s.start();
            co_await s.connect_as_offerer();
          }
          co_await page_closes(s);
          if (sender) {
            EXPECT_TRUE(co_await until([&] { return sender->done.load(); }, 30s));
          }
        }
      },
      180s);
  rtc::prepare_for_exit();  // every pipeline stopped, and what its elements said on the way logged
  const auto errors = logs->at(rtc::LogLevel::error);
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR lines, the first: " << errors.front();
}

// A connection that has ended (its page closed it) makes no more channels: one made now would
// never hear of the end (no on_close; its waits would end only at the stall limit).
TEST_F(RtcPageClose, AChannelOnAnEndedConnectionIsRefused) {
  run_on_one_thread(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        Session s(io.get_executor(), "ndc");
        co_await s.start();
        co_await s.connect_as_offerer();
        auto pc = s.pc;  // kept: page_closes releases the session's handle only
        co_await page_closes(s);
        EXPECT_NE(pc->state(), rtc::PeerConnectionState::connected);
        try {
          auto late = pc->create_data_channel("late");
          // Not refused: then it must end at once.
          auto closed = std::make_shared<std::atomic<bool>>(false);
          late->on_close([closed] { *closed = true; });
          EXPECT_TRUE(co_await until([&] { return closed->load(); }, 10s))
              << "a channel made on an ended connection never ended";
        } catch (const rtc::Error& e) {
          EXPECT_NE(std::string(e.what()).find("has ended"), std::string::npos) << e.what();
        }
        pc->close();
      },
      120s);
}
