// One-shot replies of the node's commands: a capacity-1 channel that the event loop answers on
// and the caller waits on, with or without a time limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace kv::p2p {

// A value or an error of the system, carried by a one-shot reply.
template <class T>
using Outcome = std::variant<T, Error>;

template <class T>
using ReplyChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome<T>)>;

// The place of one reply. It is settled once, by whichever comes first: the reply, the waiter's
// time-out, or the sender dropped unsent; only the one that settles it puts a message into the
// channel (which holds one), so the waiter's one receive gets exactly that message.
template <class T>
struct ReplySlot {
  explicit ReplySlot(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  bool settle() { return !settled.exchange(true, std::memory_order_acq_rel); }
  std::atomic<bool> settled{false};
  ReplyChannel<T> channel;
};

// The sending half of a one-shot reply. Dropping it unsent closes the channel, which the waiting
// side reads as "the event loop dropped my command".
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() {
    if (slot_ && slot_->settle()) slot_->channel.close();
  }
  // True when the reply is the waiter's outcome; false when the wait ended first (time-out), so
  // the reply is discarded.
  bool send(Outcome<T> v) {
    auto slot = std::move(slot_);
    if (!slot || !slot->settle()) return false;
    slot->channel.try_send(boost::system::error_code{}, std::move(v));
    return true;
  }

 private:
  std::shared_ptr<ReplySlot<T>> slot_;
};

template <class T>
std::pair<std::shared_ptr<ReplySlot<T>>, ReplySender<T>> make_reply(const boost::asio::any_io_executor& ex) {
  auto slot = std::make_shared<ReplySlot<T>>(ex);
  return {slot, ReplySender<T>(slot)};
}

enum class ReplyState { value, timeout, dropped };

// Waits for a one-shot reply: the value, `timeout` when `limit` passed first, `dropped` when the
// sender went unsent. The time-out is not a second wait raced against the receive: that form
// (`receive || timer`) reports the timer for a reply that another thread handed to the receive as
// the timer fired, and so loses it, and it cancels the receive from this thread while the other
// completes it. Here the timer settles the slot as the reply would and puts a time-out message in
// the channel; the one receive, never cancelled, takes whatever settled it.
template <class T>
boost::asio::awaitable<std::pair<ReplyState, std::optional<Outcome<T>>>> await_reply(
    std::shared_ptr<ReplySlot<T>> slot, std::optional<std::chrono::steady_clock::duration> limit) {
  namespace asio = boost::asio;
  std::optional<asio::steady_timer> timer;
  if (limit) {
    timer.emplace(co_await asio::this_coro::executor, *limit);
    timer->async_wait([slot](boost::system::error_code ec) {
      if (!ec && slot->settle()) slot->channel.try_send(asio::error::timed_out, Outcome<T>{});
    });
  }
  auto [ec, v] = co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::timed_out) co_return std::pair{ReplyState::timeout, std::optional<Outcome<T>>{}};
  if (ec) co_return std::pair{ReplyState::dropped, std::optional<Outcome<T>>{}};
  co_return std::pair{ReplyState::value, std::optional<Outcome<T>>(std::move(v))};
}

}  // namespace kv::p2p
