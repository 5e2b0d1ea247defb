// What the WebRTC helper does with one text message that arrived on a data channel: serve a cached
// chunk in parts, download a release on request, collect and store a chunk written back by the page.
// The signalling session runs `handle_data_msg` for every data-channel text and waits for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appdata/chunk_cache.hpp"
#include "core/runtime.hpp"
#include "webrtc/data_msg.hpp"

namespace rtc {
class DataChannel;
}

namespace kv::webrtc {

// Chunk bytes handed to other peers by the helper (data-channel parts and WebSocket fallback
// frames); reported as "given" in the helper's stats.
extern std::atomic<uint64_t> served_bytes;

// Release id (a cache subdirectory name) -> the chunk indices found there, ascending. The session
// builds it at its start and shares it with the handler; both run on the session's executor.
using CachedChunks = std::map<std::string, std::vector<uint64_t>>;

// Chunk write-backs in progress, one per session: (release id as the page sent it, index) -> part
// slots. Bounded: see the handler for the limits on slots per entry and bytes held.
struct PendingParts {
  std::map<std::pair<std::string, uint64_t>, std::vector<std::optional<std::vector<uint8_t>>>> entries;
  // What the entries hold against the handler's bound: the decoded bytes in all slots plus a fixed
  // charge per entry (with its key's length) and per slot, so that entries without data count too.
  uint64_t bytes_held = 0;
};

// What the handler needs from the process: executors, the chunk cache, the downloads directory.
struct HandlerEnv {
  rt::Executors ex;
  app::ChunkCache cache;
  std::filesystem::path downloads_dir;
};

// Puts one message on the channel as text ("DataChannel 发送失败" with the stack's error as its cause).
// Waits first while the channel's buffered amount is above a high mark, so that a slow reader cannot
// make the helper queue without bound.
boost::asio::awaitable<void> send_data_msg(const std::shared_ptr<rtc::DataChannel>& channel,
                                           const DataMsg& msg);

// Handles one received text. Every failure is logged, answered or dropped inside. `cache_updated`
// is called after a written-back chunk was stored (the session then re-announces its capability).
boost::asio::awaitable<void> handle_data_msg(std::string text, std::shared_ptr<rtc::DataChannel> channel,
                                             std::shared_ptr<PendingParts> pending,
                                             std::shared_ptr<CachedChunks> cached,
                                             std::function<void()> cache_updated, const HandlerEnv& env);

}  // namespace kv::webrtc
