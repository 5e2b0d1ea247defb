// close() on one thread while another thread calls into the same connection and its channel:
// every call either works or throws rtc::Error, nothing touches webrtcbin after it stopped, and
// after close() the connection reads as closed. Built by the tsan preset too, where a call that
// reads the connection's state without the lock that close() takes is reported as a data race.
#include <rtc/webrtc.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "test_scale.hpp"

namespace asio = boost::asio;

TEST(RtcCloseRace, CloseWhileAnotherThreadCallsIn) {
  rtc::set_log_handler({});  // closing mid-negotiation makes webrtcbin warn; nothing to see here
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  rtc::ApiOptions options;
  options.local_addresses = {"127.0.0.1"};
  rtc::Api api(io.get_executor(), options);
  std::mt19937 rng(7);
  const rtc::IceCandidate candidate{"candidate:1 1 UDP 2114977791 127.0.0.1 49373 typ host", "0", 0,
                                    std::nullopt};

  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto pc = asio::co_spawn(io, api.create_peer_connection({}), asio::use_future).get();
    auto dc = pc->create_data_channel("race");
    std::atomic<bool> started{false}, stop{false};
    std::atomic<int> calls{0};
    std::thread caller([&] {
      started = true;
      for (int i = 0; !stop; ++i) {
        // Operations in flight on the strand and webrtcbin's thread while close() runs.
        if (i % 16 == 0)
          asio::co_spawn(
              io,
              [pc]() -> asio::awaitable<void> {
                try {
                  auto offer = co_await pc->create_offer();
                  co_await pc->set_local_description(std::move(offer));
                } catch (const rtc::Error&) {
                }
              },
              asio::detached);
        (void)pc->state();
        try {
          if (i % 8 == 0) pc->create_data_channel("more");
        } catch (const rtc::Error&) {
        }
        try {
          pc->add_ice_candidate(candidate);
        } catch (const rtc::Error&) {
        }
        pc->on_state_change([](rtc::PeerConnectionState) {});
        dc->on_close([] {});
        (void)dc->is_open();
        (void)dc->buffered_amount();
        try {
          dc->send_text("x");
        } catch (const rtc::Error&) {
        }
        ++calls;
      }
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    pc->close();
    const int before = calls.load();
    while (calls.load() < before + 3) std::this_thread::yield();  // calls made after the close
    stop = true;
    caller.join();
    EXPECT_EQ(pc->state(), rtc::PeerConnectionState::closed);
    EXPECT_FALSE(dc->is_open());
    EXPECT_THROW(pc->create_data_channel("late"), rtc::Error);
    EXPECT_THROW(dc->send_text("late"), rtc::Error);
  }
  guard.reset();
  t1.join();
  t2.join();
}

// A callback running on the strand when close() is called on another thread finishes before
// close() returns, and no callback starts afterwards.
TEST(RtcCloseRace, NoCallbackRunsOnceCloseReturned) {
  rtc::set_log_handler({});
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  {
    rtc::ApiOptions options;
    options.local_addresses = {"127.0.0.1"};
    rtc::Api api(io.get_executor(), options);
    auto pc = asio::co_spawn(io, api.create_peer_connection({}), asio::use_future).get();
    std::atomic<bool> entered{false}, close_returned{false};
    std::atomic<int> late{0};
    pc->on_local_candidate([&](std::optional<rtc::IceCandidate>) {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (close_returned) ++late;
    });
    auto dc = pc->create_data_channel("kevantor-chunks");
    asio::co_spawn(
        io,
        [pc]() -> asio::awaitable<void> {
          auto offer = co_await pc->create_offer();
          co_await pc->set_local_description(std::move(offer));  // gathering starts
        },
        asio::use_future)
        .get();
    const auto limit = kvtest::scaled(std::chrono::seconds(10));
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!entered && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(entered) << "no local candidate within " << limit.count() << " ms";
    pc->close();
    close_returned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // room for a late callback
    EXPECT_EQ(late.load(), 0);
  }
  guard.reset();
  t1.join();
  t2.join();
}
