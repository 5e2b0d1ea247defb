// What the parts of one swarm share (internal): its configuration, its strand, its event queue.
//
// A swarm is three parts tied together by SwarmCore (swarm.cpp): connection management
// (connection_manager.hpp), request-response (request_response.hpp) and ping (ping.hpp). Each
// holds the SwarmContext; everything but the event queue and the request id counter is used on
// the strand only.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/swarm.hpp"
#include "quic.hpp"

namespace libp2p::detail {

// Arms a timer that runs `on_expire` once unless the Deadline is destroyed first.
class Deadline {
 public:
  Deadline(const Strand& strand, std::chrono::nanoseconds after, std::function<void()> on_expire)
      : timer_(strand), expired_(std::make_shared<bool>(false)), cancelled_(std::make_shared<bool>(false)) {
    timer_.expires_after(after);
    timer_.async_wait([expired = expired_, cancelled = cancelled_,
                       f = std::move(on_expire)](const boost::system::error_code& ec) {
      if (ec || *cancelled) return;
      *expired = true;
      f();
    });
  }
  ~Deadline() {
    *cancelled_ = true;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return *expired_; }
  // Expired, or its time has come and the timer's handler has not run yet: an exchange that fails
  // then (its peer, timing out at the same moment, reset the stream first) ran out of its time.
  bool due() const { return *expired_ || timer_.expiry() <= asio::steady_timer::clock_type::now(); }
  const std::shared_ptr<bool>& flag() const { return expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
  std::shared_ptr<bool> cancelled_;
};

// The swarm's events, queued until their one reader takes them. Any thread.
class EventQueue {
 public:
  explicit EventQueue(asio::any_io_executor ex);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Queues an event and wakes the reader; dropped once the queue is closed.
  void emit(SwarmEvent e);
  std::optional<SwarmEvent> try_next();
  // Closed and taken to the last event.
  bool ended() const;
  // Returns when an event is queued or the queue is closed. Cancellation-safe.
  asio::awaitable<void> wait();
  // Takes no further events and wakes the reader; false when it was closed already.
  bool close();
  // After close, once the swarm's work has stopped: releases the reader's wake-up channel.
  void finish();

 private:
  struct Signal;
  mutable std::mutex mu_;
  std::deque<SwarmEvent> events_;
  bool closed_ = false;
  std::unique_ptr<Signal> signal_;
};

class SwarmContext {
 public:
  SwarmContext(SwarmConfig cfg, asio::any_io_executor ex);

  const SwarmConfig& config() const { return cfg_; }
  const Strand& strand() const { return strand_; }
  const PeerId& local() const { return local_; }
  EventQueue& events() { return events_; }
  // Any thread.
  RequestId next_request_id() { return next_request_++; }

  // The configured request-response protocol `id`, or nullptr.
  const RequestResponseProtocol* protocol(std::string_view id) const;

  void log(LogLevel level, const std::string& m) const {
    if (cfg_.log) cfg_.log(level, m);
  }
  // The sink the transport writes to (levels 0 debug, 1 info, 2 warn), or none.
  LogFn transport_log() const;

  // Strand only: set once shutdown has begun; every part stops starting work then.
  bool shut() const { return shut_; }
  void mark_shut() { shut_ = true; }

 private:
  SwarmConfig cfg_;
  Strand strand_;
  PeerId local_;
  EventQueue events_;
  std::atomic<RequestId> next_request_{1};
  bool shut_ = false;
};

}  // namespace libp2p::detail
