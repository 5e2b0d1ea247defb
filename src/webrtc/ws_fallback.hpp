// The WebSocket fallback: a chunk asked for with "chunk_request_ws" and sent back over the
// signalling connection itself, as one binary frame or as a "chunk_data_ws" text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "rtc/websocket.hpp"
#include "webrtc/dc_handler.hpp"
#include "webrtc/signal.hpp"

namespace kv::webrtc {

// Reads the chunk and answers `req` on `writer` as `device`. A chunk that cannot be read, or whose
// reply would be larger than a WebSocket message may be (rtc::ws::kMaxMessageSize), is answered
// with ok false; a reply that could not be sent is logged and not counted in `served_bytes`.
// Never throws for a failed send: the session goes on.
boost::asio::awaitable<void> serve_chunk_ws(rtc::ws::Writer& writer, std::string_view device,
                                            const Signal::ChunkRequestWs& req, const HandlerEnv& env,
                                            ChunkBuffers& buffers);

}  // namespace kv::webrtc
