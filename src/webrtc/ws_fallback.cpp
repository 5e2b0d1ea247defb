// The signalling connection's sending side and the WebSocket fallback's serving of chunk requests.
#include "ws_fallback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <span>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "webrtc/server_msgs.hpp"

namespace kv::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwaitCode = asio::as_tuple(asio::use_awaitable);

// The text for a chunk that is not served: no data, ok false.
std::string no_data_text(std::string_view device, const Signal::ChunkRequestWs& req) {
  return serialize_signal(Signal::ChunkDataWs{std::string(device), req.from, req.release_id, req.index, 0, 1,
                                              "", false, req.room});
}

void warn_too_large(const Signal::ChunkRequestWs& req, size_t len) {
  log::warn(log::kWebrtc, "TCP兜底供片超出帧上限，回 ok=false",
            {{"from", req.from},
             {"release_id", req.release_id},
             {"index", std::to_string(req.index)},
             {"len", std::to_string(len)},
             {"limit", std::to_string(rtc::ws::kMaxMessageSize)}});
}

size_t request_bytes(const Signal::ChunkRequestWs& req) {
  return req.from.size() + req.release_id.size() + req.room.size() + req.to.size();
}

}  // namespace

SignalOut::SignalOut(asio::any_io_executor ex, rtc::ws::Writer writer, std::string device,
                     const HandlerEnv& env, std::shared_ptr<ChunkBuffers> buffers)
    : ex_(ex),
      writer_(std::move(writer)),
      device_(std::move(device)),
      env_(env),
      buffers_(std::move(buffers)),
      room_bell_(ex),
      budget_bell_(ex) {}

awaitable<std::optional<rtc::ws::Failure>> SignalOut::send_text(std::string text) {
  if (text.size() > rtc::ws::kMaxMessageSize)
    co_return rtc::ws::Failure{"message of " + std::to_string(text.size()) + " bytes is larger than " +
                               std::to_string(rtc::ws::kMaxMessageSize) + " bytes"};
  // A server that reads slower than the session writes holds the session here, for as long as
  // the wire moves: the send deadline fails a connection that stops.
  auto self = shared_from_this();
  while (!failed_ && !closed_ && text_bytes_ > 0 && text_bytes_ + text.size() > kMaxQueuedTextBytes) {
    room_bell_.expires_at(Clock::time_point::max());
    co_await room_bell_.async_wait(kAwaitCode);
  }
  if (failed_) co_return failed_;
  if (closed_) co_return rtc::ws::Failure{"connection closed"};
  text_bytes_ += text.size();
  texts_.push_back(std::move(text));
  start_pump();
  co_return std::nullopt;
}

void SignalOut::serve(Signal::ChunkRequestWs req) {
  if (closed_) return;
  const size_t bytes = request_bytes(req);
  if (requests_.size() >= kMaxFallbackRequests || request_bytes_ + bytes > kMaxFallbackRequestBytes) {
    if (uint64_t n = request_drops_.drop(Clock::now()))
      log::warn(log::kWebrtc, "TCP兜底请求积压，丢弃请求",
                {{"from", req.from},
                 {"dropped", std::to_string(n)},
                 {"limit", std::to_string(kMaxFallbackRequests)},
                 {"limit_bytes", std::to_string(kMaxFallbackRequestBytes)}});
    return;
  }
  request_bytes_ += bytes;
  requests_.push_back(std::move(req));
  start_work();
}

void SignalOut::abort() {
  writer_.abort();
}

void SignalOut::close() {
  closed_ = true;
  writer_.abort();
  texts_.clear();
  text_bytes_ = 0;
  requests_.clear();
  request_bytes_ = 0;
  for (auto& a : answers_) buffers_->give(std::move(a.frame));
  answers_.clear();
  room_bell_.cancel();
  budget_bell_.cancel();
}

void SignalOut::start_pump() {
  if (pumping_ || closed_) return;
  pumping_ = true;
  asio::co_spawn(ex_, pump(shared_from_this()), asio::detached);
}

void SignalOut::start_work() {
  if (working_ || closed_) return;
  working_ = true;
  asio::co_spawn(ex_, work(shared_from_this()), asio::detached);
}

// One frame at a time: the session's texts first, then the fallback answers read so far.
awaitable<void> SignalOut::pump(std::shared_ptr<SignalOut> self) {
  while (!self->closed_) {
    if (!self->texts_.empty()) {
      std::string text = std::move(self->texts_.front());
      self->texts_.pop_front();
      auto failure = co_await self->writer_.send_text(text);
      if (self->closed_) break;
      self->text_bytes_ -= text.size();
      if (failure && !self->failed_) self->failed_ = failure;
      self->room_bell_.cancel();
      continue;
    }
    if (!self->answers_.empty()) {
      Answer a = std::move(self->answers_.front());
      self->answers_.pop_front();
      std::optional<rtc::ws::Failure> failure;
      if (a.binary)
        failure = co_await self->writer_.send_binary(a.frame);
      else
        failure = co_await self->writer_.send_text(a.text);
      if (self->closed_) {
        self->buffers_->give(std::move(a.frame));
        break;
      }
      if (failure && !self->failed_) self->failed_ = failure;
      self->finished(a, failure);
      continue;
    }
    break;
  }
  self->pumping_ = false;
}

// An answer went out (or failed): its log line and count, its storage back, its budget free.
void SignalOut::finished(Answer& a, const std::optional<rtc::ws::Failure>& failure) {
  const bool sent = !failure;
  if (a.binary) {
    if (sent) served_bytes.fetch_add(a.chunk_len);
    log::debug(log::kWebrtc, "TCP兜底供片(binary)",
               {{"from", a.req.from},
                {"release_id", a.req.release_id},
                {"index", std::to_string(a.req.index)},
                {"len", std::to_string(a.chunk_len)},
                {"sent", sent ? "true" : "false"}});
  } else if (a.with_data) {
    if (sent)
      served_bytes.fetch_add(a.chunk_len);
    else
      log::warn(log::kWebrtc, "TCP兜底供片发送失败",
                {{"e", failure->message},
                 {"release_id", a.req.release_id},
                 {"index", std::to_string(a.req.index)}});
  }
  answer_bytes_ -= a.bytes();
  buffers_->give(std::move(a.frame));
  budget_bell_.cancel();
}

// Reads and answers the requests in order, while the answers waiting for the wire stay below
// their budget.
awaitable<void> SignalOut::work(std::shared_ptr<SignalOut> self) {
  while (!self->closed_ && !self->requests_.empty()) {
    if (self->answer_bytes_ >= kMaxFallbackAnswerBytes) {
      self->budget_bell_.expires_at(Clock::time_point::max());
      co_await self->budget_bell_.async_wait(kAwaitCode);
      continue;
    }
    Signal::ChunkRequestWs req = std::move(self->requests_.front());
    self->requests_.pop_front();
    self->request_bytes_ -= request_bytes(req);
    Answer a = co_await self->answer(std::move(req));
    if (self->closed_) {
      self->buffers_->give(std::move(a.frame));
      break;
    }
    self->answer_bytes_ += a.bytes();
    self->answers_.push_back(std::move(a));
    self->start_pump();
  }
  self->working_ = false;
}

// Reads the chunk and builds the answer: the binary frame, the text form, or ok false. A chunk
// that cannot be read, or whose reply would be larger than a WebSocket message may be, is
// answered with ok false.
awaitable<SignalOut::Answer> SignalOut::answer(Signal::ChunkRequestWs req) {
  std::optional<std::vector<uint8_t>> data =
      co_await read_served_chunk(env_, req.release_id, req.index, *buffers_);
  Answer a;
  a.req = std::move(req);
  const Signal::ChunkRequestWs& r = a.req;
  struct GiveBack {
    ChunkBuffers& buffers;
    std::optional<std::vector<uint8_t>>& data;
    ~GiveBack() {
      if (data) buffers.give(std::move(*data));
    }
  } give_back{*buffers_, data};

  if (r.bin && data) {
    // The frame's head as build_fallback_frame lays it out (and refuses it), then the chunk, in
    // reused storage.
    if (auto head = build_fallback_frame(r.from, r.index, std::span<const uint8_t>())) {
      if (head->size() + data->size() > rtc::ws::kMaxMessageSize) {
        warn_too_large(r, data->size());
        a.text = no_data_text(device_, r);
        co_return a;
      }
      a.binary = true;
      a.chunk_len = data->size();
      a.frame = buffers_->take();
      a.frame.assign(head->begin(), head->end());
      a.frame.insert(a.frame.end(), data->begin(), data->end());
      co_return a;
    }
    // The frame cannot carry this id or index: answer in the text form below instead.
  }
  if (r.bin && !data) {
    a.text = no_data_text(device_, r);
    co_return a;
  }
  bool ok = false;
  if (data) {
    a.text =
        serialize_signal(Signal::ChunkDataWs{device_, r.from, r.release_id, r.index, 0, 1,
                                             base64::encode(std::span<const uint8_t>(*data)), true, r.room});
    ok = a.text.size() <= rtc::ws::kMaxMessageSize;
    if (!ok) {
      // Four thirds of the chunk and the JSON around it do not fit one message: the writer would
      // refuse it, and the page would wait for an answer that never comes.
      warn_too_large(r, data->size());
      a.text.clear();
      a.text.shrink_to_fit();
    }
  }
  log::debug(log::kWebrtc, "TCP兜底供片(chunk_request_ws)",
             {{"from", r.from},
              {"release_id", r.release_id},
              {"index", std::to_string(r.index)},
              {"ok", ok ? "true" : "false"}});
  if (!ok) {
    a.text = no_data_text(device_, r);
    co_return a;
  }
  a.with_data = true;
  a.chunk_len = data->size();
  co_return a;
}

}  // namespace kv::webrtc
