// The session's event queue (internal to the session). Pushes never wait; the receiver waits on a
// timer that every push cancels through the receiver's executor, so the timer is only ever touched
// on that executor and a push made while the receiver is busy is seen at its next look.
//
// Data-channel texts waiting in the queue are bounded per page and for the session (see
// kMaxQueuedDcTextsPerPage and kMaxQueuedDcTexts in session.hpp): a page past its share loses its
// own oldest texts, and when the session's total is reached the page holding the most loses its
// oldest; each page's drops are warned a burst at a time (BurstWarning), naming the page. The other
// events are small and are never dropped. Events leave in the order they came.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "webrtc/session.hpp"

namespace kv::webrtc {

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  // The session's total and each page's share of data-channel texts; a share larger than the
  // total is the total.
  explicit EventQueue(boost::asio::any_io_executor ex, size_t max_dc_texts = kMaxQueuedDcTexts,
                      size_t max_dc_bytes = kMaxQueuedDcTextBytes,
                      size_t max_page_texts = kMaxQueuedDcTextsPerPage,
                      size_t max_page_bytes = kMaxQueuedDcTextBytesPerPage)
      : executor_(ex),
        wake_(ex),
        max_dc_texts_(max_dc_texts),
        max_dc_bytes_(max_dc_bytes),
        max_page_texts_(std::min(max_page_texts, max_dc_texts)),
        max_page_bytes_(std::min(max_page_bytes, max_dc_bytes)) {}

  // False (and the event discarded) once the receiver closed the queue. A data-channel text that
  // pushes its page past its share, or the session past its total, drops the oldest waiting texts
  // as described above (or itself, when it alone is larger than a page's byte share); that still
  // counts as accepted.
  bool push(SessionEvent event);
  std::optional<SessionEvent> try_pop();
  bool empty() const;
  // The receiver is gone: later pushes are discarded, queued events dropped.
  void close();
  // Receiver only, on the executor: the timer that a push cancels.
  boost::asio::steady_timer& wake_timer() { return wake_; }
  // Warns the drops of a burst still unreported once their interval is up, and forgets the pages
  // that have nothing waiting. The session calls it on every tick.
  void flush_drop_warnings(BurstWarning::Clock::time_point now);
  // Data-channel texts waiting, and their bytes: in all, and of one page.
  size_t dc_texts() const;
  size_t dc_bytes() const;
  size_t page_texts(const std::string& peer_id) const;

 private:
  struct Page {
    std::deque<uint64_t> texts;  // sequence numbers of its waiting texts, oldest first
    size_t bytes = 0;
    BurstWarning drops;
  };
  // With mu_ held: drops the oldest waiting text of `page`.
  void drop_oldest(Page& page);
  // With mu_ held: the page holding the most texts (by_bytes: bytes).
  Page* largest_page(bool by_bytes);
  void warn_drops(const std::string& peer_id, uint64_t dropped) const;

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  const size_t max_dc_texts_, max_dc_bytes_, max_page_texts_, max_page_bytes_;
  mutable std::mutex mu_;
  std::map<uint64_t, SessionEvent> items_;  // by arrival
  uint64_t next_seq_ = 0;
  std::map<std::string, Page> pages_;
  size_t dc_texts_ = 0, dc_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace kv::webrtc
