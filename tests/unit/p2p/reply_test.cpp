// The node's one-shot reply wait: a reply handed over as the time limit passes is never lost.
#include "p2p/reply.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "test_scale.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kv::p2p::await_reply;
using kv::p2p::make_reply;
using kv::p2p::ReplyState;

// A reply sent from another thread right around the deadline, over and over: every reply that the
// sender saw go into the channel is the outcome of the wait; only one that the channel refused may
// end as a time-out. A receive raced against the timer (`receive || timer`) reports the timer for
// some replies already handed to the receive, and those are lost.
TEST(ReplyWait, AReplyAtTheDeadlineIsNeverLost) {
  asio::io_context io;
  asio::thread_pool sender_pool(1);
  constexpr int kRounds = 3000;
  int values = 0, timeouts = 0, lost = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      auto [ch, sender] = make_reply<int>(ex);
      const auto limit = std::chrono::microseconds(200);
      // The send lands a little before, at or a little after the deadline.
      const auto at = std::chrono::steady_clock::now() + limit + std::chrono::microseconds((i % 9) * 20 - 80);
      std::promise<bool> sent;
      auto sent_f = sent.get_future();
      asio::post(sender_pool, [&sent, at, s = std::move(sender)]() mutable {
        std::this_thread::sleep_until(at);
        sent.set_value(s.send(7));
      });
      auto [state, v] = co_await await_reply<int>(ch, limit);
      const bool went_in = sent_f.get();
      if (state == ReplyState::value) {
        ++values;
        EXPECT_EQ(std::get<0>(*v), 7);
      } else {
        EXPECT_EQ(state, ReplyState::timeout);
        ++timeouts;
        if (went_in) ++lost;
      }
    }
  };
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  sender_pool.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(lost, 0) << "replies handed over but reported as time-outs (of " << timeouts << ")";
  EXPECT_EQ(values + timeouts, kRounds);
}

// A dropped sender reads as such, with or without a limit; a limit that passes with no reply reads
// as a time-out.
TEST(ReplyWait, DroppedAndSilentSenders) {
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const bool limited : {false, true}) {
      auto [ch, sender] = make_reply<int>(ex);
      { auto gone = std::move(sender); }
      std::optional<std::chrono::steady_clock::duration> limit;
      if (limited) limit = kvtest::scaled(std::chrono::milliseconds(5000));
      auto [state, v] = co_await await_reply<int>(ch, limit);
      EXPECT_EQ(state, ReplyState::dropped) << limited;
    }
    auto [ch, sender] = make_reply<int>(ex);
    auto [state, v] = co_await await_reply<int>(ch, std::chrono::milliseconds(1));
    EXPECT_EQ(state, ReplyState::timeout);
    EXPECT_FALSE(sender.send(7)) << "a reply after the time-out is refused";
  };
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
