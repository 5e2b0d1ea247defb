// The tests' one bounded wait on a channel of events. A receive raced against a timer (with the
// awaitable operator `||`, or in a parallel group) loses events in two ways: when another thread
// hands an event to the pending receive and the timer completes first, `||` reports the timer and
// throws the event away; and a cancelled receive leaves a buffered concurrent_channel of Boost 1.81
// refusing every try_send until the next receive starts, so the producers' events in between are
// dropped. receive_within() therefore never starts a receive that it could cancel: it takes what
// the channel holds with try_receive and looks again every millisecond until the limit.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace kvtest {

// What a bounded receive got: the item (the error code sent with it is dropped: the tests' producers
// send none); or else nothing, as the channel was closed and empty, or the limit passed first.
template <class T>
struct Received {
  std::optional<T> item;
  bool closed = false;
  bool timed_out() const { return !item && !closed; }
};

// The next item of `ch`, waiting at most `limit`, from any executor; producers on any thread.
template <class Executor, class Traits, class T>
boost::asio::awaitable<Received<T>> receive_within(
    boost::asio::experimental::basic_concurrent_channel<Executor, Traits, void(boost::system::error_code, T)>&
        ch,
    std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    Received<T> r;
    const bool open = ch.is_open();  // before the look: nothing is sent once it is closed
    if (ch.try_receive([&r](boost::system::error_code, T item) { r.item.emplace(std::move(item)); }))
      co_return r;
    if (!open) {
      r.closed = true;
      co_return r;
    }
    const auto now = clock::now();
    if (now >= deadline) co_return r;
    poll.expires_after(std::min<clock::duration>(std::chrono::milliseconds(1), deadline - now));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kvtest
