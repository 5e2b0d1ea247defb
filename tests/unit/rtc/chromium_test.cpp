// Our peer connection against headless Chromium (playwright-core) inside a loopback-only network
// namespace that each test creates by running itself again under `unshare -n`. One browser per test.
#include "scenarios.hpp"

using namespace rtctest;

namespace {

struct RtcChromium : ::testing::Test {
  void SetUp() override { quiet_logs(); }
};

}  // namespace

TEST_F(RtcChromium, OurSideAnswers) {
  KV_RUN_IN_NETNS();
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The host's own addresses: in the namespace that is 127.0.0.1 alone, which is then used.
    Session s(ex, "chromium", {}, true);
    EXPECT_EQ(s.api().local_addresses(), std::vector<std::string>{"127.0.0.1"});
    co_await s.start();
    co_await s.connect_as_answerer();
    co_await exchange(s);
    co_await peer_closes_channel(s);
  });
}

TEST_F(RtcChromium, OurSideOffers) {
  KV_RUN_IN_NETNS();
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "chromium");
    co_await s.start();
    co_await s.connect_as_offerer();
    co_await exchange(s);
    co_await peer_closes_channel(s);
  });
}

// The browser is killed while we send paced on the buffered amount: the sender waits (nothing is
// acknowledged any more) until the connection is released, then fails with an error; nothing hangs.
TEST_F(RtcChromium, PageVanishesMidTransfer) {
  KV_RUN_IN_NETNS();
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "chromium");
    co_await s.start();
    co_await s.connect_as_offerer();
    s.js({{"op", "sink"}, {"count", 1000000}});
    co_await s.expect("js", "sinking", 10s);
    auto dc = s.dc;
    auto sent = std::make_shared<std::uint64_t>(0);
    auto outcome = std::make_shared<std::string>();
    auto sender = [dc, sent, outcome]() -> asio::awaitable<void> {
      const std::string msg = pattern(0, 4200);
      try {
        for (;;) {
          if (dc->buffered_amount() >= (1u << 20)) co_await dc->wait_buffered_below(256u << 10);
          dc->send_text(msg);
          *sent += msg.size();
        }
      } catch (const rtc::Error& e) {
        *outcome = e.what();
      }
    };
    std::promise<void> sender_done;
    auto sender_future = sender_done.get_future();
    asio::co_spawn(ex, sender(), [&sender_done](std::exception_ptr) { sender_done.set_value(); });
    while (*sent < 4u << 20) {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    s.js({{"op", "vanish"}});
    co_await s.expect("js", "vanished", 10s);
    asio::steady_timer t(ex, 500ms);
    co_await t.async_wait(asio::use_awaitable);
    s.pc.reset();
    for (const auto end = std::chrono::steady_clock::now() + kvtest::scaled(2s);
         sender_future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end;) {
      asio::steady_timer w(ex, 10ms);
      co_await w.async_wait(asio::use_awaitable);
    }
    CO_ASSERT(sender_future.wait_for(0s) == std::future_status::ready);  // the sender ended
    EXPECT_NE(outcome->find("data channel"), std::string::npos) << *outcome;
  });
}

// The page closes its connection in the middle of a paced transfer (what a closed tab does): the
// pending send ends, the channel closes and the connection reports its end within seconds.
TEST_F(RtcChromium, PageClosesItsConnectionMidTransfer) {
  KV_RUN_IN_NETNS();
  remote_end({"close_pc", true, 300s, 10s, 10s}, "chromium");
}
