// The WebRTC helper's signalling session: one WebSocket connection to the signalling server, the
// room it joins, the peer connections it answers or offers, and the WebSocket fallback that serves
// chunks over the signalling connection itself.
//
// Threading: the session, the rtc::Api it builds and every callback of its peer connections run on
// the executor of the coroutine that awaits run_signal_session (the command flow's, one thread).
// The WebRTC layer posts its callbacks there, so the session's state needs no locks; the event
// queue still takes a mutex because it is the one object other code may reach from elsewhere.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "appdata/chunk_cache.hpp"
#include "rtc/webrtc.hpp"
#include "webrtc/dc_handler.hpp"

namespace kv::webrtc {

// ---- ICE settings ----

// Two public STUN servers and, when KEVANTOR_TURN_HOST, _USER and _PASS are all set and non-empty,
// the TURN relay (UDP URL first when KEVANTOR_TURN_UDP is exactly "1", then TCP). Reads the
// environment on every call and logs "WebRTC TURN 中继已启用" (host and URLs, never the password)
// whenever the relay is added.
rtc::Configuration build_ice_config();

// ---- session events ----

namespace ev {
// A candidate gathered for the connection made for `peer_id`.
struct LocalIce {
  std::string peer_id;
  rtc::IceCandidate candidate;
};
// One message received on a data channel, as text (invalid UTF-8 replaced by U+FFFD).
struct DcText {
  std::string text;
  std::shared_ptr<rtc::DataChannel> channel;
};
// The data-channel handler stored a chunk written back by a page.
struct CacheUpdated {};
}  // namespace ev

struct SessionEvent {
  using LocalIce = ev::LocalIce;
  using DcText = ev::DcText;
  using CacheUpdated = ev::CacheUpdated;
  std::variant<LocalIce, DcText, CacheUpdated> value;
};

// The session's unbounded event queue. Senders never wait (the WebRTC callbacks must not block);
// the session is the one receiver. Once the receiver is gone, sends are discarded.
class EventQueue;

class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
  // False when the receiver is gone (the event is discarded).
  bool send(SessionEvent event) const;

 private:
  std::shared_ptr<EventQueue> q_;
};

// ---- wiring ----

// Local candidates of `pc` become SessionEvent::LocalIce for `peer_id` (end of gathering: nothing);
// channels the remote side opens are wired with wire_data_channel, whatever their label.
void wire_peer_connection(const std::shared_ptr<rtc::PeerConnection>& pc, std::string peer_id,
                          EventSender sender);
// Every message of `channel`, text or binary, becomes SessionEvent::DcText in delivery order.
void wire_data_channel(const std::shared_ptr<rtc::DataChannel>& channel, EventSender sender);

// ---- cache scan ----

// A chunk file's index: optional "+", decimal digits (leading zeros allowed, at most 2^64-1), then
// exactly ".part". Nothing for any other name.
std::optional<uint64_t> parse_chunk_file_name(std::string_view name);

// Release directory name -> the indices found there, ascending, duplicates kept (7.part and 007.part
// both give 7). Releases without any chunk file name are left out; an unlistable cache gives none.
CachedChunks scan_cached_chunks(const app::ChunkCache& cache);

// ---- the signalling URL ----

// Accepts a URL beginning with "ws://" or "wss://" (case-sensitive); throws
// "信令地址必须是 ws:// 或 wss://" otherwise.
void check_signal_url(std::string_view url);
// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex).
std::string url_encode(std::string_view text);
// `signal` without trailing "?", then "?room=..&device=..&role=.." (values url_encoded).
std::string session_url(std::string_view signal, std::string_view room, std::string_view device,
                        std::string_view role);

// ---- the session ----

// Bounds of one session, against a server or peers that flood it.
// At most this many peer connections at once; an offer from a new peer beyond it is dropped.
inline constexpr size_t kMaxPeerConnections = 64;
// At most this many candidates waiting for their sender's offer; the oldest is dropped first.
inline constexpr size_t kMaxPendingIce = 1024;

// One session: connect, join, subscribe and announce (role "helper"), then the loop until the
// connection ends, goes quiet for 20 s, fails, or `stop_flag` is set. Normal ends return; failures
// throw kv::Error. Must be awaited on the executor that should run the WebRTC callbacks.
boost::asio::awaitable<void> run_signal_session(std::string signal, std::string room, std::string device,
                                                std::string role,
                                                std::shared_ptr<std::atomic<bool>> stop_flag,
                                                const HandlerEnv& env);

}  // namespace kv::webrtc
