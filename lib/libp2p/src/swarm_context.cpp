/*
 * Implements the event queue and the context's helpers. The queue keeps events in a mutex-guarded
 * deque and wakes its reader through a one-slot concurrent channel; the reader always rechecks the
 * deque under the lock, so the channel only says "look again". The context derives the local peer
 * id from the configured Ed25519 key and makes a strand on the given executor.
 */
#include "swarm_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libp2p::detail {

// One-slot channel that wakes the reader; a lost wake-up is harmless because the reader checks
// the queue before each wait.
struct EventQueue::Signal {
  explicit Signal(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

EventQueue::EventQueue(asio::any_io_executor ex) : signal_(std::make_unique<Signal>(std::move(ex))) {}
EventQueue::~EventQueue() = default;

void EventQueue::emit(SwarmEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    events_.push_back(std::move(e));
  }
  // try_send happens outside the lock; if the slot is already full, a wake-up is pending anyway
  // and this one is simply dropped.
  signal_->channel.try_send(boost::system::error_code{});
}

std::optional<SwarmEvent> EventQueue::try_next() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  SwarmEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool EventQueue::ended() const {
  std::lock_guard lock(mu_);
  return closed_ && events_.empty();
}

asio::awaitable<void> EventQueue::wait() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!events_.empty() || closed_) co_return;
    }
    // as_tuple keeps an error, such as the channel being closed by finish(), from throwing; the
    // loop then sees closed_ and returns.
    co_await signal_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

bool EventQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  // This wake-up lets a waiting reader see closed_ and return.
  signal_->channel.try_send(boost::system::error_code{});
  return true;
}

void EventQueue::finish() {
  signal_->channel.close();
}

SwarmContext::SwarmContext(SwarmConfig cfg, asio::any_io_executor ex)
    : cfg_(std::move(cfg)),
      strand_(asio::make_strand(ex)),
      local_(PeerId::from_ed25519(cfg_.keypair.public_key())),
      events_(ex) {}

// A linear scan that returns the first protocol whose id matches.
const RequestResponseProtocol* SwarmContext::protocol(std::string_view id) const {
  for (auto& p : cfg_.protocols)
    if (p.id == id) return &p;
  return nullptr;
}

LogFn SwarmContext::transport_log() const {
  if (!cfg_.log) return nullptr;
  return [sink = cfg_.log](int level, const std::string& m) {
    // Example: transport level 1 becomes info; any level other than 0 or 1 becomes warn.
    sink(level == 0 ? LogLevel::debug : level == 1 ? LogLevel::info : LogLevel::warn, m);
  };
}

}  // namespace libp2p::detail
