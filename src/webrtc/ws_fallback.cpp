// The WebSocket fallback's serving of one chunk request.
#include "ws_fallback.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "webrtc/server_msgs.hpp"

namespace kv::webrtc {

namespace {

using boost::asio::awaitable;

// The answer for a chunk that is not served: no data, ok false. A failed send is dropped.
awaitable<void> send_no_data(rtc::ws::Writer& writer, std::string_view device,
                             const Signal::ChunkRequestWs& req) {
  const std::string text = serialize_signal(Signal::ChunkDataWs{std::string(device), req.from, req.release_id,
                                                                req.index, 0, 1, "", false, req.room});
  (void)co_await writer.send_text(text);
}

void warn_too_large(const Signal::ChunkRequestWs& req, size_t len) {
  log::warn(log::kWebrtc, "TCP兜底供片超出帧上限，回 ok=false",
            {{"from", req.from},
             {"release_id", req.release_id},
             {"index", std::to_string(req.index)},
             {"len", std::to_string(len)},
             {"limit", std::to_string(rtc::ws::kMaxMessageSize)}});
}

}  // namespace

awaitable<void> serve_chunk_ws(rtc::ws::Writer& writer, std::string_view device,
                               const Signal::ChunkRequestWs& req, const HandlerEnv& env,
                               ChunkBuffers& buffers) {
  std::optional<std::vector<uint8_t>> data =
      co_await read_served_chunk(env, req.release_id, req.index, buffers);
  // Handed back on every way out of this function.
  std::vector<uint8_t> frame;
  struct GiveBack {
    ChunkBuffers& buffers;
    std::optional<std::vector<uint8_t>>& data;
    std::vector<uint8_t>& frame;
    ~GiveBack() {
      if (data) buffers.give(std::move(*data));
      buffers.give(std::move(frame));
    }
  } give_back{buffers, data, frame};

  if (req.bin && data) {
    // The frame's head as build_fallback_frame lays it out (and refuses it), then the chunk, in
    // reused storage.
    if (auto head = build_fallback_frame(req.from, req.index, std::span<const uint8_t>())) {
      if (head->size() + data->size() > rtc::ws::kMaxMessageSize) {
        warn_too_large(req, data->size());
        co_await send_no_data(writer, device, req);
        co_return;
      }
      frame = buffers.take();
      frame.assign(head->begin(), head->end());
      frame.insert(frame.end(), data->begin(), data->end());
      bool sent = !(co_await writer.send_binary(frame));
      if (sent) served_bytes.fetch_add(data->size());
      log::debug(log::kWebrtc, "TCP兜底供片(binary)",
                 {{"from", req.from},
                  {"release_id", req.release_id},
                  {"index", std::to_string(req.index)},
                  {"len", std::to_string(data->size())},
                  {"sent", sent ? "true" : "false"}});
      co_return;
    }
    // The frame cannot carry this id or index: answer in the text form below instead.
  }
  if (req.bin && !data) {
    co_await send_no_data(writer, device, req);
    co_return;
  }
  std::string text;
  bool ok = false;
  if (data) {
    text = serialize_signal(Signal::ChunkDataWs{std::string(device), req.from, req.release_id, req.index, 0,
                                                1, base64::encode(std::span<const uint8_t>(*data)), true,
                                                req.room});
    ok = text.size() <= rtc::ws::kMaxMessageSize;
    if (!ok) {
      // Four thirds of the chunk and the JSON around it do not fit one message: the writer would
      // refuse it, and the page would wait for an answer that never comes.
      warn_too_large(req, data->size());
      text.clear();
      text.shrink_to_fit();
    }
  }
  log::debug(log::kWebrtc, "TCP兜底供片(chunk_request_ws)",
             {{"from", req.from},
              {"release_id", req.release_id},
              {"index", std::to_string(req.index)},
              {"ok", ok ? "true" : "false"}});
  if (!ok) {
    co_await send_no_data(writer, device, req);
    co_return;
  }
  if (auto failure = co_await writer.send_text(text)) {
    log::warn(
        log::kWebrtc, "TCP兜底供片发送失败",
        {{"e", failure->message}, {"release_id", req.release_id}, {"index", std::to_string(req.index)}});
    co_return;
  }
  served_bytes.fetch_add(data->size());
}

}  // namespace kv::webrtc
