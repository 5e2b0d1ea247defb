// The signalling connection's sending side, and the WebSocket fallback: a chunk asked for with
// "chunk_request_ws" and sent back over the signalling connection itself, as one binary frame or
// as a "chunk_data_ws" text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/websocket.hpp"
#include "webrtc/dc_handler.hpp"
#include "webrtc/session.hpp"
#include "webrtc/signal.hpp"

namespace kv::webrtc {

// Everything the session sends on the signalling connection, without the session waiting on the
// server. One frame is on the wire at a time (a WebSocket message cannot be interleaved with
// another), so a 12 MiB fallback answer going out on a slow uplink holds the wire for as long as
// it takes; the session's own texts (answers, candidates, announcements, stats) queue meanwhile
// and go out before any fallback answer that has not started, and fallback requests are read and
// answered by tasks of their own. So a page on a data channel is served while a big fallback
// answer is on its way, and a new page's answer waits for one frame at most.
//
// Bounds: session texts waiting, kMaxQueuedTextBytes (a text larger than that still goes alone;
// past it send_text waits for room, which the send deadline bounds); fallback requests waiting to
// be read, kMaxFallbackRequests and kMaxFallbackRequestBytes (their ids, release ids and rooms;
// past either a request is dropped with one warning per burst, "TCP兜底请求积压，丢弃请求"); fallback
// answers read ahead of the wire, kMaxFallbackAnswerBytes (the next chunk is read once those
// queued are below it, so at most that plus one answer is held).
//
// Lives on the session's executor (one thread); held by the session and by its two tasks.
class SignalOut : public std::enable_shared_from_this<SignalOut> {
 public:
  static constexpr size_t kMaxQueuedTextBytes = 4u << 20;
  static constexpr size_t kMaxFallbackRequests = 256;
  static constexpr size_t kMaxFallbackRequestBytes = 1u << 20;
  static constexpr size_t kMaxFallbackAnswerBytes = 16u << 20;

  SignalOut(boost::asio::any_io_executor ex, rtc::ws::Writer writer, std::string device,
            const HandlerEnv& env, std::shared_ptr<ChunkBuffers> buffers);

  // Queues one text frame behind the session's earlier texts. The failure when the connection has
  // already failed (a failed send breaks it for good) or the text is larger than a message may be;
  // nothing once it is queued.
  boost::asio::awaitable<std::optional<rtc::ws::Failure>> send_text(std::string text);

  // Queues the answer to a fallback request (role "helper"): the chunk is read and sent by this
  // object's tasks, in request order (see serve_chunk_ws).
  void serve(Signal::ChunkRequestWs req);

  // Ctrl-C: ends the connection at once (Writer::abort); queued frames fail.
  void abort();
  // The session's end: abort, and everything queued is dropped; the tasks end.
  void close();

 private:
  struct Answer {
    Signal::ChunkRequestWs req;
    bool binary = false;
    std::vector<uint8_t> frame;  // binary
    std::string text;            // text form
    size_t chunk_len = 0;        // the chunk's bytes, counted into served_bytes once sent
    bool with_data = false;      // the text carries the chunk
    size_t bytes() const { return frame.size() + text.size(); }
  };

  static boost::asio::awaitable<void> pump(std::shared_ptr<SignalOut> self);
  static boost::asio::awaitable<void> work(std::shared_ptr<SignalOut> self);
  boost::asio::awaitable<Answer> answer(Signal::ChunkRequestWs req);
  void start_pump();
  void start_work();
  void finished(Answer& a, const std::optional<rtc::ws::Failure>& failure);

  boost::asio::any_io_executor ex_;
  rtc::ws::Writer writer_;
  std::string device_;
  const HandlerEnv& env_;
  std::shared_ptr<ChunkBuffers> buffers_;

  std::deque<std::string> texts_;
  size_t text_bytes_ = 0;
  std::deque<Signal::ChunkRequestWs> requests_;
  size_t request_bytes_ = 0;
  std::deque<Answer> answers_;
  size_t answer_bytes_ = 0;  // queued answers and the one on the wire
  BurstWarning request_drops_;

  bool pumping_ = false;
  bool working_ = false;
  bool closed_ = false;
  std::optional<rtc::ws::Failure> failed_;
  // Doorbells for one waiter each: send_text waiting for room, the worker for answer budget.
  // Rung by cancelling the wait.
  boost::asio::steady_timer room_bell_;
  boost::asio::steady_timer budget_bell_;
};

}  // namespace kv::webrtc
