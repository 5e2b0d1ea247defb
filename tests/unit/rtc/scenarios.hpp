// Scenarios shared by the node-datachannel and Chromium tests. The js peer echoes every message.
#pragma once

#include "harness.hpp"

namespace rtctest {

// Text and binary messages through the echoing peer, both ways, in order and byte for byte,
// messages of the full 64 KiB among them; then messages the page sends by itself; then the sizes
// beyond the limit are refused on send.
inline asio::awaitable<void> exchange(Session& s) {
  std::vector<std::pair<std::string, std::string>> sent;  // kind, bytes
  for (std::size_t i = 0; i < 120; ++i) {
    const std::size_t n = i % 40 == 0 ? rtc::max_message_size : 1 + (i * 997) % 5000;
    if (i % 10 == 3) {
      auto b = binary_pattern(i, n);
      s.dc->send_binary(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
      sent.emplace_back("binary", std::move(b));
    } else {
      auto t = pattern(i, n);
      s.dc->send_text(t);
      sent.emplace_back("text", std::move(t));
    }
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Event e = co_await s.next(30s);
    while (!(e.src == "rtc" && (e.kind == "text" || e.kind == "binary"))) e = co_await s.next(30s);  // states
    EXPECT_EQ(e.src + " " + e.kind, "rtc " + sent[i].first) << "message " << i;
    EXPECT_EQ(e.data.size(), sent[i].second.size()) << "message " << i;
    EXPECT_TRUE(e.data == sent[i].second) << "message " << i << " differs";
  }
  const std::string from_page = "from the page: " + pattern(1, 200);
  const std::string page_bytes = binary_pattern(5, rtc::max_message_size);
  s.js({{"op", "send_text"}, {"text", from_page}});
  s.js({{"op", "send_binary"}, {"b64", base64(page_bytes)}});
  auto t = co_await s.expect("rtc", "text", 30s);
  EXPECT_EQ(t.data, from_page);
  auto b = co_await s.expect("rtc", "binary", 30s);
  EXPECT_TRUE(b.data == page_bytes);

  const std::string big(rtc::max_message_size + 1, 'x');
  EXPECT_THROW(s.dc->send_text(big), rtc::Error);
  EXPECT_THROW(s.dc->send_binary(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())),
               rtc::Error);
  EXPECT_THROW(s.dc->send_text(std::string("a\0b", 3)), rtc::Error);
  EXPECT_TRUE(s.dc->is_open());  // the refusals left the channel usable
}

// The peer closes the channel: on_close follows and a send then fails with an error.
inline asio::awaitable<void> peer_closes_channel(Session& s) {
  s.js({{"op", "close_channel"}});
  co_await s.expect("rtc", "closed", 30s);
  EXPECT_FALSE(s.dc->is_open());
  try {
    s.dc->send_text("after close");
    ADD_FAILURE() << "a send on the closed channel was accepted";
  } catch (const rtc::Error& e) {
    EXPECT_NE(std::string(e.what()).find("is not open"), std::string::npos) << e.what();
  }
}

// The remote side goes away in the middle of a paced transfer: its page closes the whole
// connection (a closed tab), closes only the channel, or its process dies (no word at all: "kill"). The
// pending send or wait fails, on_close runs once, and on_state_change reports the end of the
// connection (only when the connection ended: a closed channel leaves it connected).
struct RemoteEnd {
  const char* how;  // a command of the js peer, or "kill"
  bool connection_ends;
  std::chrono::milliseconds stall_limit;  // of the sender's waits
  // From the remote side's act: the sender's failure, the connection's end state. The program's
  // times, unscaled; the test waits for the events on the tests' time scale.
  std::chrono::seconds send_bound, end_bound;
};

inline void remote_end(const RemoteEnd& k, const std::string& stack) {
  SCOPED_TRACE(k.how);
  run(
      [&k, &stack](asio::any_io_executor ex) -> asio::awaitable<void> {
        using clock = std::chrono::steady_clock;
        Session s(ex, stack);
        co_await s.start();
        co_await s.connect_as_offerer();
        s.js({{"op", "sink"}, {"count", 1 << 30}});
        co_await s.expect("js", "sinking", 10s);

        // The sender paces on the buffered amount and stops at its first error.
        struct Sender {
          std::atomic<bool> done{false};
          std::string error;
          clock::time_point at;
        };
        auto sender = std::make_shared<Sender>();
        asio::co_spawn(
            ex,
            [dc = s.dc, sender, limit = k.stall_limit]() -> asio::awaitable<void> {
              const std::string msg = pattern(7, 4200);
              try {
                for (;;) {
                  if (dc->buffered_amount() >= (1 << 20)) co_await dc->wait_buffered_below(256 << 10, limit);
                  dc->send_text(msg);
                }
              } catch (const rtc::Error& e) {
                sender->error = e.what();
              }
              sender->at = clock::now();
              sender->done = true;
            },
            asio::detached);
        asio::steady_timer warm(ex, 1s);
        co_await warm.async_wait(asio::use_awaitable);
        CO_ASSERT(!sender->done);

        const auto t0 = clock::now();
        if (std::string_view(k.how) == "kill")
          s.signal_js(SIGKILL);
        else
          s.js({{"op", k.how}});
        int closes = 0;
        std::vector<std::string> states;  // from the start: those seen while connecting first
        for (const auto& e : s.skipped)
          if (e.src == "rtc" && e.kind == "state") states.push_back(e.data);
        std::optional<clock::duration> closed_after, ended_after;
        auto ended = [&] {
          return !states.empty() && (states.back() == "closed" || states.back() == "failed");
        };
        auto take = [&](const Event& e) {
          if (e.src == "rtc" && e.kind == "closed" && ++closes == 1) closed_after = clock::now() - t0;
          if (e.src == "rtc" && e.kind == "state") {
            states.push_back(e.data);
            if (ended() && !ended_after) ended_after = clock::now() - t0;
          }
        };
        auto drain_until = [&](clock::time_point end, auto done) -> asio::awaitable<void> {
          while (clock::now() < end && !done()) {
            try {
              take(co_await s.next(200ms));
            } catch (const std::runtime_error&) {  // no event in this slice
            }
          }
        };
        co_await drain_until(t0 + kvtest::scaled(k.end_bound),
                             [&] { return sender->done && closes > 0 && (ended() || !k.connection_ends); });
        // A closed may follow a failed; with nothing ended, nothing more may come.
        co_await drain_until(clock::now() + kvtest::scaled(2s),
                             [&] { return !states.empty() && states.back() == "closed"; });
        auto secs = [](std::optional<clock::duration> d) {
          return d ? std::to_string(std::chrono::duration<double>(*d).count()) + " s" : std::string("never");
        };
        std::fprintf(stderr, "[%s] sender stopped after %s (%s), on_close after %s, end state after %s\n",
                     k.how, sender->done ? secs(sender->at - t0).c_str() : "never", sender->error.c_str(),
                     secs(closed_after).c_str(), secs(ended_after).c_str());
        CO_ASSERT(sender->done);  // else the pending send never ended
        EXPECT_LT(sender->at - t0, k.send_bound);
        if (k.connection_ends && ended_after) {
          EXPECT_LT(*ended_after, k.end_bound);
        }
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(s.dc->is_open());
        EXPECT_THROW(s.dc->send_text("after the end"), rtc::Error);
        EXPECT_THROW(co_await s.dc->wait_buffered_below(0, 300s), rtc::Error);

        if (!k.connection_ends) {
          EXPECT_EQ(s.pc->state(), rtc::PeerConnectionState::connected);
        }
        // In order, each change once: connecting, connected, then the end (failed, closed or
        // failed then closed) or nothing.
        std::string seen;
        for (const auto& st : states) seen += st + " ";
        const std::vector<std::string> allowed =
            k.connection_ends
                ? std::vector<std::string>{"connecting connected closed ", "connecting connected failed ",
                                           "connecting connected failed closed "}
                : std::vector<std::string>{"connecting connected "};
        EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), seen) != allowed.end()) << seen;
        if (k.connection_ends && !states.empty()) {
          EXPECT_EQ(rtc::to_string(s.pc->state()), states.back());
        }
      },
      k.end_bound + 60s);  // scaled by run()
}

}  // namespace rtctest
