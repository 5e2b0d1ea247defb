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

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
// whenever the relay is added. A host that usable_turn_host refuses leaves the relay out with the
// warning "KEVANTOR_TURN_HOST 不可用，不使用 TURN 中继" instead (once per call, so once per peer
// connection): the connection goes on with the STUN entries, as it does when a STUN name does not
// resolve, rather than failing at every offer.
rtc::Configuration build_ice_config();
// Starts the lookups of the ICE servers' host names on `api` (the session's start), so that the
// first offers find them answered; nothing is logged and nothing waits.
void look_up_ice_names(rtc::Api& api);

// Whether `host` can stand as the host of "turn:HOST:3478?...": a DNS name (dot-separated labels of
// 1 to 63 ASCII letters, digits, "-" or "_", not beginning or ending with "-", 253 characters at
// most) or an IPv4 literal in dotted-quad form (four decimal numbers 0 to 255). Refused: anything
// with its own port, user part, path, query or whitespace, an all-numeric name that is no dotted
// quad, and IPv6 literals (the helper gathers IPv4 candidates only; lib/rtc would skip them).
bool usable_turn_host(std::string_view host);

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
  std::string peer_id = {};  // the page whose connection the channel belongs to
};
// The data-channel handler stored a chunk written back by a page.
struct CacheUpdated {};
// The connection made for `peer_id` reached `state` (connected, failed or closed; the others are
// not reported). `pc` tells that connection from a later one for the same peer.
struct PeerState {
  std::string peer_id;
  std::weak_ptr<rtc::PeerConnection> pc;
  rtc::PeerConnectionState state = rtc::PeerConnectionState::new_;
};
}  // namespace ev

struct SessionEvent {
  using LocalIce = ev::LocalIce;
  using DcText = ev::DcText;
  using CacheUpdated = ev::CacheUpdated;
  using PeerState = ev::PeerState;
  std::variant<LocalIce, DcText, CacheUpdated, PeerState> value;
};

// ---- bounds on what peers can make the session hold ----

// Warnings for drops, a burst at a time: the first drop of a burst warns at once; the drops that
// follow are counted and reported at most once per `every`, also while the burst lasts (a flood
// that never pauses is reported every few seconds with its count, not once at its end). The count
// left over when a burst ends is reported by flush() once `every` is up (the session's tick calls
// it), so no drop goes unreported.
class BurstWarning {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BurstWarning(Clock::duration every = std::chrono::seconds(5)) : every_(every) {}
  // A drop at `now`: the number of drops the warning should report now (this one and the silent
  // ones since the last warning), or 0 when this drop stays silent for the moment.
  uint64_t drop(Clock::time_point now);
  // The silent drops still to report once `every` has passed since the last warning; 0 otherwise.
  uint64_t flush(Clock::time_point now);
  // Nothing to report, and no warning within the last `every` at `now` (the state can be forgotten).
  bool idle(Clock::time_point now) const;

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> last_report_;
  uint64_t unreported_ = 0;
};

// The session's event queue. Senders never wait (the WebRTC callbacks must not block); the session
// is the one receiver. Once the receiver is gone, sends are discarded. LocalIce, CacheUpdated and
// PeerState events are small and come at the pace of the stack; the texts a page sends on its data
// channels are bounded, because a page can send far faster than a busy handler takes them: each
// page (the peer a text's connection was made for) has a share of its own (kMaxQueuedDcTextsPerPage
// texts, kMaxQueuedDcTextBytesPerPage bytes), and all pages together are bounded by the session's
// total (kMaxQueuedDcTexts, kMaxQueuedDcTextBytes). A page past its share loses its own oldest
// texts; when the total is reached, the page holding the most loses its oldest, so that a page
// that floods never empties another page's requests. The shares leave room for a page that asks
// for every chunk of a large release at once (10,000 requests of some 100 bytes).
class EventQueue;
inline constexpr size_t kMaxQueuedDcTexts = 32768;
inline constexpr size_t kMaxQueuedDcTextBytes = 16u << 20;
inline constexpr size_t kMaxQueuedDcTextsPerPage = 16384;
inline constexpr size_t kMaxQueuedDcTextBytesPerPage = 8u << 20;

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
// `peer_id` (the connection's page) goes with each message, for the handler's warnings.
void wire_data_channel(const std::shared_ptr<rtc::DataChannel>& channel, EventSender sender,
                       std::string peer_id = {});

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
// A connection that has not reached "connected" this long after its answer (or offer) was set as
// local description is released: a page that went away mid-negotiation would otherwise keep its
// place (and a webrtcbin pipeline) until the session ends. Generous: ICE with TURN over TCP
// connects within seconds.
inline constexpr std::chrono::seconds kConnectGrace{60};
// Candidates waiting for their sender's offer: at most this many, and at most this many bytes of
// peer ids and candidate texts (a real candidate line is about 100 bytes); the oldest go first.
inline constexpr size_t kMaxPendingIce = 1024;
inline constexpr size_t kMaxPendingIceBytes = 512u << 10;
// PeerRooms: at most this many peers and bytes of ids and rooms; the peer whose room was recorded
// longest ago goes first (a forgotten room only means replies to that peer carry no room).
inline constexpr size_t kMaxPeerRooms = 4096;
inline constexpr size_t kMaxPeerRoomBytes = 1u << 20;

// PendingIce: (peer id, candidate) in arrival order, bounded as above.
class PendingIce {
 public:
  using Entry = std::pair<std::string, rtc::IceCandidate>;
  PendingIce(size_t max_entries = kMaxPendingIce, size_t max_bytes = kMaxPendingIceBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  // Appends, dropping the oldest entries while a bound is exceeded (an entry larger than the whole
  // byte bound is dropped itself). Returns the number of entries dropped.
  size_t push(std::string peer, rtc::IceCandidate candidate);
  // Every entry, in arrival order; the queue is left empty.
  std::deque<Entry> take_all();
  void erase_peer(const std::string& peer);
  size_t size() const { return items_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  static size_t cost(const Entry& e);
  size_t max_entries_, max_bytes_;
  std::deque<Entry> items_;
  size_t bytes_ = 0;
};

// PeerRooms: the last non-empty room per peer, bounded as above.
class PeerRooms {
 public:
  PeerRooms(size_t max_entries = kMaxPeerRooms, size_t max_bytes = kMaxPeerRoomBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  // Records `room` (an empty room changes nothing) and makes the peer the newest. Returns the
  // number of peers dropped to stay within the bounds (a single entry larger than the byte bound
  // is not kept).
  size_t record(const std::string& peer, const std::string& room);
  // The peer's room, or "" when none is known.
  std::string room_of(const std::string& peer) const;
  void erase(const std::string& peer);
  size_t size() const { return rooms_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string room;
    std::list<std::string>::iterator order;
  };
  size_t max_entries_, max_bytes_;
  std::map<std::string, Entry> rooms_;
  std::list<std::string> order_;  // oldest first
  size_t bytes_ = 0;
};

// ---- the loop's wait ----

// The loop's sources. `announce` is a capability announcement held back by AnnounceThrottle.
enum class Source : unsigned { frame, event, tick, announce, stop };
inline constexpr unsigned kSourceCount = 5;

// signal_session_select without the waiting: tries the sources in turn, starting from `first`
// (mod kSourceCount), and returns the first one for which `take(source)` returned true (that call
// took what the source had ready); nothing when none had anything. Sources after the winner are
// not tried, so they lose nothing.
template <class Take>
std::optional<Source> take_first_ready(unsigned first, Take&& take) {
  for (unsigned k = 0; k < kSourceCount; ++k) {
    auto source = static_cast<Source>((first + k) % kSourceCount);
    if (take(source)) return source;
  }
  return std::nullopt;
}

// take_first_ready from a random source each time, so that no source has priority: a flood on one
// (frames, data-channel texts) cannot starve the others.
class SourceSelect {
 public:
  SourceSelect() : rng_(std::random_device{}()) {}
  explicit SourceSelect(uint32_t seed) : rng_(seed) {}
  template <class Take>
  std::optional<Source> poll(Take&& take) {
    return take_first_ready(static_cast<unsigned>(rng_() % kSourceCount), take);
  }

 private:
  std::minstd_rand rng_;
};

// Capability announcements after write-backs, at most one per `gap`: a page writing back chunk
// after chunk (or many releases) would otherwise make the helper send the whole map after every
// chunk. A change that arrives within the gap is announced once the gap is up, with the state of
// then, so the last state is always announced.
class AnnounceThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnnounceThrottle(Clock::duration gap = std::chrono::seconds(1)) : gap_(gap) {}
  // A change at `now`: true when it may be announced at once (the caller announces and calls
  // sent); false when it waits for due().
  bool request(Clock::time_point now);
  // When the held-back announcement is due, if one is.
  std::optional<Clock::time_point> due() const;
  // An announcement went out at `now`.
  void sent(Clock::time_point now);

 private:
  Clock::duration gap_;
  std::optional<Clock::time_point> last_;
  bool pending_ = false;
};

// One session: connect, join, subscribe and announce (role "helper"), then the loop until the
// connection ends, goes quiet for 20 s, fails, or `stop_flag` is set. Normal ends return; failures
// throw kv::Error. Must be awaited on the executor that should run the WebRTC callbacks.
// A set `stop_flag` ends the session within about 200 ms in every state: the connect is raced
// against it, and a watch aborts the signalling socket so that a waiting send fails (which then
// counts as a normal end). A failure tied to one peer's signal (its offer, answer or candidate)
// releases that peer's connection with a warning; the session goes on.
boost::asio::awaitable<void> run_signal_session(std::string signal, std::string room, std::string device,
                                                std::string role,
                                                std::shared_ptr<std::atomic<bool>> stop_flag,
                                                const HandlerEnv& env);

}  // namespace kv::webrtc
