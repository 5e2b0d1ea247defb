// The session's event queue (internal to the session). Pushes never wait; the receiver waits on a
// timer that every push cancels through the receiver's executor, so the timer is only ever touched
// on that executor and a push made while the receiver is busy is seen at its next look.
//
// Data-channel texts waiting in the queue are bounded in count and bytes (kMaxQueuedDcTexts,
// kMaxQueuedDcTextBytes): past either bound the oldest waiting text is dropped, with one warning
// per burst. The other events are small and are never dropped.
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
  explicit EventQueue(boost::asio::any_io_executor ex, size_t max_dc_texts = kMaxQueuedDcTexts,
                      size_t max_dc_bytes = kMaxQueuedDcTextBytes)
      : executor_(ex), wake_(ex), max_dc_texts_(max_dc_texts), max_dc_bytes_(max_dc_bytes) {}

  // False (and the event discarded) once the receiver closed the queue. A data-channel text that
  // pushes the queue past its bounds drops the oldest waiting texts (or itself, when it alone is
  // larger than the byte bound); that still counts as accepted.
  bool push(SessionEvent event);
  std::optional<SessionEvent> try_pop();
  bool empty() const;
  // The receiver is gone: later pushes are discarded, queued events dropped.
  void close();
  // Receiver only, on the executor: the timer that a push cancels.
  boost::asio::steady_timer& wake_timer() { return wake_; }
  // Data-channel texts waiting, and their bytes.
  size_t dc_texts() const;
  size_t dc_bytes() const;

 private:
  void drop_oldest_dc_text();  // with mu_ held

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  const size_t max_dc_texts_, max_dc_bytes_;
  mutable std::mutex mu_;
  std::deque<SessionEvent> items_;
  size_t dc_texts_ = 0, dc_bytes_ = 0;
  BurstWarning dc_drops_;
  bool closed_ = false;
};

}  // namespace kv::webrtc
