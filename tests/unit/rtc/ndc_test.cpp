// Our peer connection against node-datachannel (libdatachannel, an independent WebRTC stack) on
// 127.0.0.1, signalled over the js peer's stdin/stdout.
#include "scenarios.hpp"

using namespace rtctest;

namespace {

struct RtcNodeDatachannel : ::testing::Test {
  void SetUp() override { quiet_logs(); }
};

bool is_udp(const rtc::IceCandidate& c) {
  return c.candidate.find(" UDP ") != std::string::npos || c.candidate.find(" udp ") != std::string::npos;
}

}  // namespace

TEST_F(RtcNodeDatachannel, OurSideAnswers) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "ndc");
    co_await s.start();
    co_await s.connect_as_answerer();
    EXPECT_EQ(s.dc->label(), "kevantor-chunks");
    co_await exchange(s);
    // Candidates: IPv4 only, UDP before TCP, each labelled with the answer's mid and ufrag.
    CO_ASSERT(!s.local_candidates.empty());
    bool seen_tcp = false;
    for (const auto& c : s.local_candidates) {
      EXPECT_NE(c.candidate.find(" 127.0.0.1 "), std::string::npos) << c.candidate;
      EXPECT_EQ(c.sdp_mid, "0");
      EXPECT_EQ(c.sdp_mline_index, 0);
      EXPECT_FALSE(c.username_fragment.value_or("").empty());
      if (!is_udp(c))
        seen_tcp = true;
      else
        EXPECT_FALSE(seen_tcp) << "UDP candidate after a TCP one: " << c.candidate;
    }
    EXPECT_TRUE(seen_tcp);
    co_await peer_closes_channel(s);
  });
}

TEST_F(RtcNodeDatachannel, OurSideOffers) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "ndc");
    co_await s.start();
    co_await s.connect_as_offerer();
    co_await exchange(s);
    co_await peer_closes_channel(s);
  });
}

TEST_F(RtcNodeDatachannel, RefusedDescriptionsAndCandidates) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "ndc");
    co_await s.start();
    rtc::IceCandidate valid{"candidate:1 1 UDP 2114977791 127.0.0.1 49373 typ host", "0", std::nullopt,
                            std::nullopt};
    EXPECT_THROW(s.pc->add_ice_candidate(valid), rtc::Error) << "accepted before any remote description";

    for (const char* sdp :
         {"", "hello world", "v=0\r\nbroken", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"}) {
      EXPECT_THROW(rtc::SessionDescription::parse(rtc::SdpType::offer, sdp), rtc::Error) << sdp;
      rtc::SessionDescription raw{rtc::SdpType::offer, sdp};
      bool refused = false;
      try {
        co_await s.pc->set_remote_description(raw);
      } catch (const rtc::Error& e) {
        refused = std::string(e.what()).starts_with("invalid SDP: ");
      }
      EXPECT_TRUE(refused) << sdp;
    }

    co_await s.connect_as_answerer();
    struct Case {
      rtc::IceCandidate c;
      const char* why;
    } cases[] = {
        {{"garbage", "0", std::nullopt, std::nullopt}, "cannot parse"},
        {{"candidate:1 1 UDP 2114977791 127.0.0.1 70000 typ host", "0", std::nullopt, std::nullopt},
         "cannot parse"},
        {{valid.candidate, "7", std::nullopt, std::nullopt}, "no media stream"},
        {{valid.candidate, std::nullopt, 5, std::nullopt}, "no media line"},
        {{valid.candidate, std::nullopt, std::nullopt, std::nullopt}, "neither"},
        {{valid.candidate, "0", std::nullopt, "not-the-ufrag"}, "username fragment"},
    };
    for (const auto& k : cases) {
      try {
        s.pc->add_ice_candidate(k.c);
        ADD_FAILURE() << "accepted: " << k.c.candidate;
      } catch (const rtc::Error& e) {
        EXPECT_NE(std::string(e.what()).find(k.why), std::string::npos) << e.what();
      }
    }
    // End of candidates, and a well-formed candidate, are accepted; the connection still works.
    EXPECT_NO_THROW(s.pc->add_ice_candidate({"", "0", 0, std::nullopt}));
    EXPECT_NO_THROW(s.pc->add_ice_candidate({"a=" + valid.candidate, std::nullopt, 0, std::nullopt}));
    s.dc->send_text("still here");
    auto e = co_await s.expect("rtc", "text", 30s);
    EXPECT_EQ(e.data, "still here");
  });
}

// Sends paced on the buffered amount never queue more than the high mark plus one message, and
// everything arrives.
TEST_F(RtcNodeDatachannel, PacedSendsStayBounded) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "ndc");
    co_await s.start();
    co_await s.connect_as_offerer();
    constexpr int count = 3000;
    constexpr std::uint64_t high = 1 << 20, low = 256 << 10;
    s.js({{"op", "sink"}, {"count", count}});
    co_await s.expect("js", "sinking", 10s);
    const std::string msg = pattern(0, 4200);
    std::uint64_t peak = 0;
    for (int i = 0; i < count; ++i) {
      if (s.dc->buffered_amount() >= high) co_await s.dc->wait_buffered_below(low);
      s.dc->send_text(msg);
      peak = std::max(peak, s.dc->buffered_amount());
    }
    auto done = co_await s.expect("js", "sink_done", 60s);
    EXPECT_EQ(done.js.at("count").as_int64(), count);
    EXPECT_EQ(done.js.at("bytes").as_int64(), std::int64_t(count) * 4200);
    EXPECT_LE(peak, high + msg.size());
  });
}

// The buffered amount is an estimate: the last reading plus every byte queued since. Waiting for
// "below 1" and for "empty" ends once webrtcbin has handed everything on, with a fresh reading
// of 0, from which a few small sends count up exactly.
TEST_F(RtcNodeDatachannel, BufferedAmountIsLastReadingPlusQueued) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "ndc");
    co_await s.start();
    co_await s.connect_as_offerer();
    constexpr int bulk = 150, few = 10;
    s.js({{"op", "sink"}, {"count", 2 * (bulk + few)}});
    co_await s.expect("js", "sinking", 10s);
    const std::string big = pattern(3, rtc::max_message_size), small = pattern(4, 4200);
    for (std::uint64_t low : {std::uint64_t(1), std::uint64_t(0)}) {
      for (int i = 0; i < bulk; ++i) s.dc->send_text(big);
      EXPECT_GT(s.dc->buffered_amount(), 0u);  // 10 MB cannot have left meanwhile
      co_await s.dc->wait_buffered_below(low);
      EXPECT_EQ(s.dc->buffered_amount(), 0u) << "low mark " << low;
      for (int i = 1; i <= few; ++i) {
        s.dc->send_text(small);
        EXPECT_EQ(s.dc->buffered_amount(), i * small.size()) << "low mark " << low;
      }
    }
    auto done = co_await s.expect("js", "sink_done", 60s);
    EXPECT_EQ(done.js.at("count").as_int64(), 2 * (bulk + few));
  });
}

// Releasing a connection never hangs, whatever state it is in.
TEST_F(RtcNodeDatachannel, ReleaseNeverHangs) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    {  // megabytes still queued
      Session s(ex, "ndc");
      co_await s.start();
      co_await s.connect_as_answerer();
      const std::string msg = pattern(0, rtc::max_message_size);
      for (int i = 0; i < 300; ++i) s.dc->send_text(msg);
      EXPECT_GT(s.dc->buffered_amount(), 0u);
      s.pc.reset();
      EXPECT_FALSE(s.dc->is_open());
      EXPECT_EQ(s.dc->buffered_amount(), 0u);
      EXPECT_THROW(s.dc->send_text("x"), rtc::Error);
    }
    {  // ICE still checking: the peer never gets our answer
      Session s(ex, "ndc");
      s.reply_to_peer = false;
      co_await s.start();
      s.js({{"op", "offer"}});
      co_await s.expect("rtc", "state", 30s);  // connecting
      s.pc.reset();
    }
    {  // the remote side vanished
      Session s(ex, "ndc");
      co_await s.start();
      co_await s.connect_as_offerer();
      s.js({{"op", "vanish"}});
      co_await s.expect("js", "vanished", 10s);
      asio::steady_timer t(ex, 300ms);
      co_await t.async_wait(asio::use_awaitable);
      for (int i = 0; i < 50; ++i) s.dc->send_text(pattern(i, 1000));
      s.pc.reset();
    }
    {  // an operation in flight when the connection is closed completes with an error
      Session s(ex, "ndc");
      co_await s.start();
      auto pc = s.pc;
      s.pc->close();
      EXPECT_THROW(co_await pc->create_offer(), rtc::Error);
      EXPECT_THROW(pc->create_data_channel("late"), rtc::Error);
      EXPECT_EQ(pc->state(), rtc::PeerConnectionState::closed);
    }
  });
}

// A peer that stops reading (its process frozen: no close, its sockets stay open) ends a paced
// wait with an error once nothing has left the buffer for the stall limit, and every later wait
// at once. Once the peer reads again, the waits complete and everything sent arrives.
TEST_F(RtcNodeDatachannel, FrozenPeerEndsThePacedWait) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex, "ndc");
    co_await s.start();
    co_await s.connect_as_offerer();
    constexpr int count = 1500;
    constexpr std::uint64_t high = 1 << 20, low = 256 << 10;
    constexpr auto limit = 2s;
    s.js({{"op", "sink"}, {"count", count}});
    co_await s.expect("js", "sinking", 10s);
    s.signal_js(SIGSTOP);
    const std::string msg = pattern(2, 4200);
    using clock = std::chrono::steady_clock;

    int sent = 0;
    std::optional<clock::duration> gave_up_after;
    for (; sent < count && !gave_up_after; ++sent) {
      if (s.dc->buffered_amount() >= high) {
        const auto t0 = clock::now();
        try {
          co_await s.dc->wait_buffered_below(low, limit);
        } catch (const rtc::Error& e) {
          gave_up_after = clock::now() - t0;
          EXPECT_NE(std::string(e.what()).find("the peer stopped reading"), std::string::npos) << e.what();
          break;
        }
      }
      s.dc->send_text(msg);
    }
    CO_ASSERT(gave_up_after.has_value());  // else every wait completed with the peer frozen
    EXPECT_GE(*gave_up_after, limit);
    EXPECT_LT(*gave_up_after, limit + 10s);
    const auto t1 = clock::now();
    EXPECT_THROW(co_await s.dc->wait_buffered_below(low, limit), rtc::Error);
    EXPECT_LT(clock::now() - t1, limit) << "a second wait on the stalled channel waited again";

    // Resumed: SCTP's retransmission timer (backed off meanwhile) restarts the flow within seconds.
    s.signal_js(SIGCONT);
    bool resumed = false;
    for (const auto end = clock::now() + kvtest::scaled(60s); !resumed && clock::now() < end;) {
      try {
        co_await s.dc->wait_buffered_below(low, limit);
        resumed = true;
      } catch (const rtc::Error&) {
      }
      asio::steady_timer t(ex, resumed ? 0ms : 500ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT(resumed);  // else the channel did not drain after the peer resumed
    for (; sent < count; ++sent) {
      if (s.dc->buffered_amount() >= high) co_await s.dc->wait_buffered_below(low, limit);
      s.dc->send_text(msg);
    }
    auto done = co_await s.expect("js", "sink_done", 60s);
    EXPECT_EQ(done.js.at("count").as_int64(), count);
    EXPECT_EQ(done.js.at("bytes").as_int64(), std::int64_t(count) * 4200);
  });
}

// A closed page and a closed channel show within milliseconds here; before, nothing showed and
// the pending wait lasted until its stall limit.
TEST_F(RtcNodeDatachannel, RemoteCloseEndsPendingSends) {
  for (const auto& k :
       {RemoteEnd{"close_pc", true, 300s, 10s, 10s}, RemoteEnd{"close_channel", false, 300s, 10s, 10s}})
    remote_end(k, "ndc");
}
