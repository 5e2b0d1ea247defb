// The session's unbounded event queue (internal to the session). Pushes never wait; the receiver
// waits on a timer that every push cancels through the receiver's executor, so the timer is only
// ever touched on that executor and a push made while the receiver is busy is seen at its next look.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "webrtc/session.hpp"

namespace kv::webrtc {

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(boost::asio::any_io_executor ex) : executor_(ex), wake_(ex) {}

  // False (and the event discarded) once the receiver closed the queue.
  bool push(SessionEvent event);
  std::optional<SessionEvent> try_pop();
  bool empty() const;
  // The receiver is gone: later pushes are discarded, queued events dropped.
  void close();
  // Receiver only, on the executor: the timer that a push cancels.
  boost::asio::steady_timer& wake_timer() { return wake_; }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  mutable std::mutex mu_;
  std::deque<SessionEvent> items_;
  bool closed_ = false;
};

}  // namespace kv::webrtc
