// The tests' bounded wait on a channel (tests/test_wait.hpp) against the form it replaces: a
// producer thread sends numbered events while the consumer's short limits keep expiring, on a
// two-thread context as the peer-connection tests have it. `receive || timer` drops events, both
// those handed to a receive that lost its race and those refused while the channel recovers from
// the cancelled receive (it runs on a strand here, which it needs on two threads: without one its
// group can cancel a timer already destroyed). receive_within(), from a coroutine on the bare
// context, must deliver every event, in order, once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "test_scale.hpp"
#include "test_wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
// One bounded receive: the event, or nothing when the limit passed first.
using Wait = std::function<asio::awaitable<std::optional<int>>(Channel&, std::chrono::microseconds)>;

// The form the tests used to wait with.
asio::awaitable<std::optional<int>> raced_with_or(Channel& ch, std::chrono::microseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  auto [ec, v] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  co_return v;
}

asio::awaitable<std::optional<int>> within(Channel& ch, std::chrono::microseconds limit) {
  auto r = co_await kvtest::receive_within(ch, limit);
  EXPECT_FALSE(r.closed);
  co_return r.item;
}

struct Round {
  int delivered = 0;
  int out_of_order = 0;
};

// `count` events sent by another thread at irregular short intervals, received with `wait` (from a
// strand, or from the bare context) under limits of 0 to 200 µs, until the producer is done and a
// wait finds the channel empty.
Round run_round(const Wait& wait, bool on_strand, int count) {
  asio::io_context io;
  Channel ch(io, static_cast<std::size_t>(count));
  std::atomic<bool> sent_all{false};
  Round round;
  auto consumer = [&]() -> asio::awaitable<void> {
    static constexpr std::chrono::microseconds limits[] = {0us, 20us, 50us, 100us, 200us};
    int expected = 0;
    for (unsigned i = 0;; ++i) {
      const bool last_chance = sent_all.load();
      auto got = co_await wait(ch, limits[i % std::size(limits)]);
      if (!got) {
        if (last_chance) co_return;
        continue;
      }
      round.delivered++;
      round.out_of_order += *got < expected;
      expected = *got + 1;
    }
  };
  std::promise<void> done;
  auto finished = done.get_future();
  auto ex =
      on_strand ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
  asio::co_spawn(ex, consumer(), [&](std::exception_ptr) { done.set_value(); });
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i * 7 % 60);
      while (std::chrono::steady_clock::now() < until) {
      }
      ch.try_send(boost::system::error_code{}, i);  // as the tests' producers send: a refusal loses it
    }
    sent_all = true;
  });
  producer.join();
  const bool ended = finished.wait_for(kvtest::scaled(60s)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the consumer did not end";
  if (!ended) io.stop();
  t1.join();
  t2.join();
  return round;
}

TEST(TestWait, ReceiveWithinLosesNoEventWhileShortLimitsExpire) {
  struct Form {
    const char* name;
    Wait wait;
    bool on_strand;
    bool loses;
    int rounds;  // of kEvents each; the old form's end at its first loss (mostly in the first round)
  };
  constexpr int kEvents = 10000;
  const Form forms[] = {
      {"receive || timer", raced_with_or, true, true, 20},
      {"receive_within", within, false, false, 3},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    int lost = 0, out_of_order = 0, rounds = 0;
    for (; rounds < f.rounds && !(f.loses && lost > 0); ++rounds) {
      const Round r = run_round(f.wait, f.on_strand, kEvents);
      lost += kEvents - r.delivered;
      out_of_order += r.out_of_order;
    }
    std::printf("%s: %d of %d events lost\n", f.name, lost, rounds * kEvents);
    EXPECT_EQ(out_of_order, 0);
    if (f.loses)
      EXPECT_GT(lost, 0) << "the old form lost no event: this test no longer shows the race";
    else
      EXPECT_EQ(lost, 0);
  }
}

}  // namespace
