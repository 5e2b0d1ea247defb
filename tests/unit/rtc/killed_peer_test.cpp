// A node-datachannel peer killed in the middle of a transfer, on 127.0.0.1, and live peers that stay
// idle meanwhile. Its own target: each test waits out ICE keep-alive check rounds (25 s apart),
// about a minute or more per test.
#include "scenarios.hpp"

using namespace rtctest;

namespace {

struct RtcKilledPeer : ::testing::Test {
  void SetUp() override { quiet_logs(); }
};

}  // namespace

// A killed peer sends no word: the connection ends when the ICE keep-alive checks go unanswered,
// 25 to 50 s after the last answered one (49 s measured here; without the checks SCTP gave up its
// retransmissions only after about four minutes). The pending wait ends at its stall limit
// before that; then the channel closes and the connection fails.
TEST_F(RtcKilledPeer, FailsTheConnectionWithinAMinute) {
  remote_end({"kill", true, rtc::default_stall_limit, 45s, 80s}, "ndc");
}

namespace {

// The other side of the keep-alive checks: a live peer that sends nothing for several check rounds
// (one every 25 s) answers them, so its idle connection stays connected and its channel still
// carries data both ways afterwards. Against node-datachannel and Chromium, whose ICE agents differ.
void stays_connected_while_idle(const std::string& stack) {
  run(
      [&stack](asio::any_io_executor ex) -> asio::awaitable<void> {
        Session s(ex, stack);
        co_await s.start();
        co_await s.connect_as_offerer();
        const auto end = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < end) {
          try {
            Event e = co_await s.next(1s);
            // The other peer's state events and its channel's open come through callbacks of
            // their own, and each state event reads the state current when it is handled: a late
            // one, here after "open", says "connected" again.
            if (e.src == "js" && e.kind == "state" && e.js.contains("state") &&
                e.js.at("state") == "connected")
              continue;
            ADD_FAILURE() << "while idle: " << e.src << " " << e.kind << " "
                          << (e.js.empty() ? e.data : json::serialize(e.js));
          } catch (const std::runtime_error&) {  // nothing in this slice, as it should be
          }
        }
        EXPECT_EQ(s.pc->state(), rtc::PeerConnectionState::connected);
        CO_ASSERT(s.dc->is_open());
        co_await exchange(s);
      },
      180s);
}

}  // namespace

TEST_F(RtcKilledPeer, IdleLivePeerStaysConnected) {
  stays_connected_while_idle("ndc");
}

TEST_F(RtcKilledPeer, IdleChromiumStaysConnected) {
  KV_RUN_IN_NETNS();
  stays_connected_while_idle("chromium");
}
