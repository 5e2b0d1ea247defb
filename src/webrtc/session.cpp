// The signalling session: start-up, the loop over its sources, and what each incoming signal does.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <system_error>

#include "core/base64.hpp"
#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "event_queue.hpp"
#include "rtc/websocket.hpp"
#include "webrtc/server_msgs.hpp"
#include "webrtc/session.hpp"
#include "webrtc/signal.hpp"
#include "ws_fallback.hpp"

namespace kv::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(20);
constexpr auto kTickPeriod = std::chrono::seconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(200);
constexpr std::string_view kReleaseRoom = "rel:";
constexpr std::string_view kChunkLabel = "kevantor-chunks";

ReleaseMap to_release_map(const CachedChunks& c) {
  return ReleaseMap(c.begin(), c.end());
}

// A send on the signalling connection failed while the stop flag was set: the stop watch has
// aborted the connection, and the session ends normally. Deliberately no kv::Error (nor any
// std::exception), so that the places that drop a failed send let it through.
struct Stopped {};

// One peer connection of PeerConnections.
struct PeerEntry {
  std::shared_ptr<rtc::PeerConnection> pc;
  Clock::time_point since;  // when its answer (or offer) was set as local description
  bool connected = false;   // it reached "connected" at least once
};

// Everything one session holds; dropped together when the session returns. Members are destroyed in
// reverse order, so the peer connections go before the Api that made them.
struct Session {
  Session(std::string device_, std::string role_, const HandlerEnv& env_, rtc::ws::Writer writer_,
          std::shared_ptr<std::atomic<bool>> stop_flag_, const asio::any_io_executor& ex)
      : device(std::move(device_)),
        role(std::move(role_)),
        env(env_),
        stop_flag(std::move(stop_flag_)),
        out(std::make_shared<SignalOut>(ex, std::move(writer_), device, env, chunk_buffers)) {}

  std::string device;
  std::string role;
  const HandlerEnv& env;
  PeerRooms peer_rooms;  // PeerRooms: last non-empty room per peer, bounded
  std::unique_ptr<rtc::Api> api;
  // PeerConnections, at most kMaxPeerConnections: each holds a webrtcbin pipeline with its own
  // threads, so a server (or peers) sending offers from ever new ids must not grow it without end;
  // connections that failed, closed or never connected leave it (see on_peer_state).
  std::map<std::string, PeerEntry> pcs;
  // PendingIce, in arrival order, bounded in entries and bytes: candidates of senders that never
  // offer would otherwise pile up for the whole session. The oldest go first.
  PendingIce pending_ice;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<CachedChunks> cached;
  std::shared_ptr<PendingParts> pending_parts;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  AnnounceThrottle announcements;
  BurstWarning pending_ice_drops;
  BurstWarning peer_room_drops;
  // False once the session is gone: the detached stop watch looks at it before touching `out`.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Chunk storage handed from one read to the next, for the data channels and the WebSocket
  // fallback alike; and the data channels' outgoing queues, whose tasks end with the session.
  std::shared_ptr<ChunkBuffers> chunk_buffers = std::make_shared<ChunkBuffers>();
  std::shared_ptr<Outboxes> outboxes = std::make_shared<Outboxes>(chunk_buffers);
  // The signalling connection's sending side: nothing the session sends waits on the server, and
  // fallback requests are read and answered apart from the loop.
  std::shared_ptr<SignalOut> out;

  bool helper() const { return role == "helper"; }
  bool fetcher() const { return role == "fetcher"; }
  EventSender sender() const { return EventSender(events); }
  std::string room_of(const std::string& peer) const { return peer_rooms.room_of(peer); }
  static void warn_room_drops(uint64_t n) {
    log::warn(log::kWebrtc, "PeerRooms 已满，丢弃最早记录的房间",
              {{"dropped", std::to_string(n)},
               {"limit", std::to_string(kMaxPeerRooms)},
               {"limit_bytes", std::to_string(kMaxPeerRoomBytes)}});
  }
  static void warn_candidate_drops(uint64_t n) {
    log::warn(log::kWebrtc, "PendingIce 已满，丢弃最早的 candidate",
              {{"dropped", std::to_string(n)},
               {"limit", std::to_string(kMaxPendingIce)},
               {"limit_bytes", std::to_string(kMaxPendingIceBytes)}});
  }
  void record_room(const std::string& peer, const std::string& room) {
    size_t dropped = peer_rooms.record(peer, room);
    for (size_t i = 0; i < dropped; ++i)
      if (uint64_t n = peer_room_drops.drop(Clock::now())) warn_room_drops(n);
  }
  void queue_candidate(std::string peer, rtc::IceCandidate candidate) {
    size_t dropped = pending_ice.push(std::move(peer), std::move(candidate));
    for (size_t i = 0; i < dropped; ++i)
      if (uint64_t n = pending_ice_drops.drop(Clock::now())) warn_candidate_drops(n);
  }
  // The drops of bursts that ended since their last warning (on every tick).
  void flush_drop_warnings(Clock::time_point now) {
    events->flush_drop_warnings(now);
    if (pending_parts) flush_handler_warnings(*pending_parts);
    if (uint64_t n = peer_room_drops.flush(now)) warn_room_drops(n);
    if (uint64_t n = pending_ice_drops.flush(now)) warn_candidate_drops(n);
  }
  // A peer's connection and its waiting candidates go; its room stays (the peer may offer again).
  void release_peer(const std::string& peer) {
    pcs.erase(peer);
    pending_ice.erase_peer(peer);
  }
  ~Session() {
    *alive = false;
    out->close();
    if (events) events->close();
  }
};

awaitable<void> send_text_or_throw(Session& s, std::string text) {
  if (auto failure = co_await s.out->send_text(std::move(text))) {
    if (s.stop_flag->load()) throw Stopped{};
    throw Error(failure->message);
  }
}

awaitable<void> send_signal(Session& s, const Signal& sig) {
  std::string text = serialize_signal(sig);
  co_await send_text_or_throw(s, std::move(text));
}

awaitable<void> send_capability(Session& s, std::string_view from, std::string_view to,
                                const ReleaseMap& releases, std::string_view room) {
  std::string text = build_capability_message(from, to, releases, room);
  co_await send_text_or_throw(s, std::move(text));
}

// While the session runs: once the stop flag is set, the signalling socket is aborted, so that
// Ctrl-C ends the session within the stop check period even while a send waits on a server that
// stopped reading (the failed send then ends the session normally, see Stopped).
awaitable<void> abort_on_stop(Session& s, std::shared_ptr<bool> alive) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (*alive) {
    if (s.stop_flag->load()) {
      s.out->abort();
      co_return;
    }
    timer.expires_after(kStopCheck);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Completes once the stop flag is seen set; throws when cancelled (it lost a race).
awaitable<void> stop_seen(std::shared_ptr<std::atomic<bool>> stop_flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop_flag->load()) {
    timer.expires_after(kStopCheck);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// True when a connection for `peer` may be made (it replaces one, or there is room for one more).
bool admit_peer(const Session& s, const std::string& peer) {
  if (s.pcs.contains(peer) || s.pcs.size() < kMaxPeerConnections) return true;
  log::warn(log::kWebrtc, "peer 连接数已达上限，忽略 offer",
            {{"peer_id", peer}, {"limit", std::to_string(kMaxPeerConnections)}});
  return false;
}

// A failure tied to one peer's signal: logged with the peer, the session goes on. The SDP-reading
// failures carry `message` as their outermost context already; `e` then shows what lies under it.
void warn_peer_failure(std::string_view message, const std::string& peer, std::exception_ptr ep) {
  Error e = to_error(ep);
  std::string chain;
  if (e.chain().size() > 1 && e.message() == message) {
    for (size_t i = 1; i < e.chain().size(); ++i) chain += (i > 1 ? ": " : "") + e.chain()[i];
  } else {
    chain = e.one_line();
  }
  log::warn(log::kWebrtc, message, {{"e", chain}, {"peer_id", peer}});
}

// The capability announcement: the whole map without room, then one message per release in its room
// (at start-up every release; after write-backs only the releases in `changed`, since the rooms of
// the others heard their unchanged state already: with thousands of releases cached, repeating
// every room after each write-back made one write-back cost thousands of messages).
// At start-up the first failed send ends the session; a re-announcement drops each failed send and
// goes on with the next message.
enum class OnFailure { raise, drop };
awaitable<void> announce(Session& s, const CachedChunks& copy, OnFailure on_failure,
                         const std::set<std::string>* changed = nullptr) {
  std::vector<std::pair<ReleaseMap, std::string>> messages;
  messages.emplace_back(to_release_map(copy), "");
  for (const auto& [r, indices] : copy) {
    if (changed && !changed->contains(r)) continue;
    ReleaseMap one;
    one[r] = indices;
    messages.emplace_back(std::move(one), std::string(kReleaseRoom) + r);
  }
  for (const auto& [releases, room] : messages) {
    try {
      co_await send_capability(s, s.device, "", releases, room);
    } catch (const Error&) {
      if (on_failure == OnFailure::raise) throw;
    }
  }
}

// The re-announcement after write-backs, with the cache as it is now: the whole map, and the rooms
// of the releases written back since the last announcement.
awaitable<void> announce_changed(Session& s) {
  s.announcements.sent(Clock::now());
  CachedChunks copy = *s.cached;
  std::set<std::string> changed = std::exchange(s.pending_parts->changed_releases, {});
  log::info(log::kWebrtc, "cache 更新，重新广播供片能力", {{"releases", std::to_string(copy.size())}});
  co_await announce(s, copy, OnFailure::drop, &changed);
}

// Releases for a reply in `room`: the one release of a "rel:" room (or `release`), else everything.
ReleaseMap reply_releases(const CachedChunks& copy, std::string_view room, std::string release) {
  if (!room.starts_with(kReleaseRoom)) return to_release_map(copy);
  auto it = copy.find(release);
  ReleaseMap one;
  one[release] = it == copy.end() ? std::vector<uint64_t>{} : it->second;
  return one;
}

awaitable<void> send_capability_dropped(Session& s, std::string to, ReleaseMap releases, std::string room) {
  try {
    co_await send_capability(s, s.device, to, releases, room);
  } catch (const Error&) {
  }
}

awaitable<void> offer_to(Session& s, const std::string& peer, const std::string& room) {
  if (peer == s.device || s.pcs.contains(peer) || !admit_peer(s, peer)) co_return;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::string sdp;
  std::exception_ptr failure;
  try {
    rtc::Configuration config = build_ice_config();
    pc = co_await s.api->create_peer_connection(std::move(config));
    wire_peer_connection(pc, peer, s.sender());
    std::string label(kChunkLabel);
    auto channel = pc->create_data_channel(label);
    wire_data_channel(channel, s.sender(), peer);
    rtc::SessionDescription offer = co_await pc->create_offer();
    sdp = offer.sdp;
    co_await pc->set_local_description(std::move(offer));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    s.release_peer(peer);
    warn_peer_failure("创建 offer 失败", peer, failure);
    co_return;
  }
  s.pcs[peer] = PeerEntry{pc, Clock::now()};
  Signal msg = Signal::Offer{s.device, peer, std::move(sdp), room};
  co_await send_signal(s, msg);
}

awaitable<void> answer_offer(Session& s, const Signal::Offer& o) {
  if (!admit_peer(s, o.from)) co_return;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::string sdp;
  std::exception_ptr failure;
  try {
    rtc::Configuration config = build_ice_config();
    pc = co_await s.api->create_peer_connection(std::move(config));
    wire_peer_connection(pc, o.from, s.sender());
    rtc::SessionDescription remote = with_context(
        "解析 offer SDP 失败", [&] { return rtc::SessionDescription::parse(rtc::SdpType::offer, o.sdp); });
    co_await pc->set_remote_description(std::move(remote));
    rtc::SessionDescription answer = co_await pc->create_answer();
    sdp = answer.sdp;
    co_await pc->set_local_description(std::move(answer));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    // The offer would have replaced the peer's connection: that one goes too.
    s.release_peer(o.from);
    warn_peer_failure("解析 offer SDP 失败", o.from, failure);
    co_return;
  }
  // Every waiting candidate leaves the queue: this sender's are applied, the others are lost.
  auto waiting = s.pending_ice.take_all();
  for (auto& [peer, candidate] : waiting) {
    if (peer != o.from) continue;
    try {
      pc->add_ice_candidate(candidate);
    } catch (const std::exception&) {
    }
  }
  s.pcs[o.from] = PeerEntry{pc, Clock::now()};
  Signal msg = Signal::Answer{s.device, o.from, std::move(sdp), s.room_of(o.from)};
  co_await send_signal(s, msg);
}

awaitable<void> apply_answer(Session& s, const Signal::Answer& a) {
  auto it = s.pcs.find(a.from);
  if (it == s.pcs.end()) co_return;
  auto pc = it->second.pc;
  std::exception_ptr failure;
  try {
    rtc::SessionDescription remote = with_context(
        "解析 answer SDP 失败", [&] { return rtc::SessionDescription::parse(rtc::SdpType::answer, a.sdp); });
    co_await pc->set_remote_description(std::move(remote));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (auto now = s.pcs.find(a.from); now != s.pcs.end() && now->second.pc == pc) s.release_peer(a.from);
  warn_peer_failure("解析 answer SDP 失败", a.from, failure);
}

void apply_candidate(Session& s, const Signal::Ice& m) {
  rtc::IceCandidate candidate{m.candidate, m.sdp_mid, m.sdp_mline_index, std::nullopt};
  auto it = s.pcs.find(m.from);
  if (it == s.pcs.end()) {
    s.queue_candidate(m.from, std::move(candidate));
    return;
  }
  try {
    it->second.pc->add_ice_candidate(candidate);
  } catch (const std::exception&) {
    s.release_peer(m.from);
    warn_peer_failure("添加 ICE candidate 失败", m.from, std::current_exception());
  }
}

// One incoming signal, handled to its end. Throws what ends the session.
awaitable<void> handle_incoming_signal(Session& s, const Signal& sig) {
  if (auto* m = sig.get_if<Signal::PeerJoined>()) {
    s.record_room(m->peer_id, m->room);
    if (s.helper()) {
      CachedChunks copy = *s.cached;
      std::string release = m->room.starts_with(kReleaseRoom) ? m->room.substr(kReleaseRoom.size()) : "";
      ReleaseMap releases = reply_releases(copy, m->room, release);
      co_await send_capability_dropped(s, m->peer_id, std::move(releases), m->room);
    } else if (s.fetcher()) {
      co_await offer_to(s, m->peer_id, m->room);
    }
  } else if (auto* m = sig.get_if<Signal::PeerLeft>()) {
    s.pcs.erase(m->peer_id);
    s.peer_rooms.erase(m->peer_id);
    log::info(log::kWebrtc, "peer 离开", {{"peer_id", m->peer_id}});
  } else if (auto* m = sig.get_if<Signal::Offer>()) {
    s.record_room(m->from, m->room);
    co_await answer_offer(s, *m);
  } else if (auto* m = sig.get_if<Signal::Answer>()) {
    s.record_room(m->from, m->room);
    co_await apply_answer(s, *m);
  } else if (auto* m = sig.get_if<Signal::Ice>()) {
    s.record_room(m->from, m->room);
    apply_candidate(s, *m);
  } else if (auto* m = sig.get_if<Signal::Query>()) {
    s.record_room(m->from, m->room);
    if (!s.helper()) co_return;
    CachedChunks copy = *s.cached;
    ReleaseMap releases = reply_releases(copy, m->room, m->release_id);
    co_await send_capability_dropped(s, m->from, std::move(releases), m->room);
    log::debug(log::kWebrtc, "回应能力查询",
               {{"from", m->from}, {"release_id", m->release_id}, {"r", m->room}});
  } else if (auto* m = sig.get_if<Signal::ChunkRequestWs>()) {
    if (!s.helper()) co_return;
    s.record_room(m->from, m->room);
    s.out->serve(*m);
  }
  // join, capability, chunk_data_ws: nothing.
}

// A connection reached connected, failed or closed. One that failed or closed (the page closed it,
// DTLS or SCTP ended, ICE failed) leaves PeerConnections, if the map still holds that same
// connection (a later offer may have replaced it), so that its place is free for a new page.
void on_peer_state(Session& s, const SessionEvent::PeerState& e) {
  auto it = s.pcs.find(e.peer_id);
  auto pc = e.pc.lock();
  if (it == s.pcs.end() || !pc || it->second.pc != pc) return;
  if (e.state == rtc::PeerConnectionState::connected) {
    it->second.connected = true;
    return;
  }
  s.release_peer(e.peer_id);
  log::info(log::kWebrtc, "peer 连接已结束，释放",
            {{"peer_id", e.peer_id}, {"state", std::string(rtc::to_string(e.state))}});
}

// Connections that never connected within kConnectGrace of their answer or offer are released.
void release_unconnected(Session& s, Clock::time_point now) {
  std::vector<std::string> stale;
  for (const auto& [peer, entry] : s.pcs)
    if (!entry.connected && now - entry.since >= kConnectGrace) stale.push_back(peer);
  for (const auto& peer : stale) {
    s.release_peer(peer);
    log::info(log::kWebrtc, "peer 连接超时未建立，释放",
              {{"peer_id", peer}, {"seconds", std::to_string(kConnectGrace.count())}});
  }
}

awaitable<void> on_event(Session& s, SessionEvent event) {
  if (auto* e = std::get_if<SessionEvent::LocalIce>(&event.value)) {
    Signal msg = Signal::Ice{s.device,
                             e->peer_id,
                             e->candidate.candidate,
                             e->candidate.sdp_mid,
                             e->candidate.sdp_mline_index,
                             s.room_of(e->peer_id)};
    co_await send_signal(s, msg);
  } else if (auto* e = std::get_if<SessionEvent::DcText>(&event.value)) {
    EventSender sender = s.sender();
    std::function<void()> cache_updated = [sender] {
      sender.send(SessionEvent{SessionEvent::CacheUpdated{}});
    };
    // Returns at once for a chunk request (its channel's own task sends the answer) and for a
    // download (the session's download task runs it).
    co_await handle_data_msg(std::move(e->text), e->channel, s.pending_parts, s.cached,
                             std::move(cache_updated), s.env, s.outboxes, e->peer_id);
  } else if (auto* e = std::get_if<SessionEvent::PeerState>(&event.value)) {
    on_peer_state(s, *e);
  } else {
    // CacheUpdated: announced now, or once the throttle's gap is up (the loop's announce source).
    if (s.announcements.request(Clock::now())) co_await announce_changed(s);
  }
}

awaitable<void> on_tick(Session& s) {
  if (!s.helper()) co_return;
  CachedChunks copy = *s.cached;
  uint64_t given = served_bytes.load();
  std::vector<std::string> messages;
  messages.push_back(build_stats_message(s.device, given, caps_json(to_release_map(copy))));
  for (const auto& [r, indices] : copy)
    messages.push_back(build_stats_message(s.device, given, caps_json(r, indices), r));
  for (auto& m : messages) (void)co_await s.out->send_text(std::move(m));
}

// The release rooms of the cache: "rel:" + the name of each directory in it, in listing order.
std::vector<std::string> release_rooms(const app::ChunkCache& cache) {
  std::vector<std::string> rooms;
  std::vector<std::filesystem::path> entries;
  try {
    entries = list_dir_entries(cache.dir());
  } catch (...) {
  }
  for (const auto& e : entries) {
    std::error_code ec;
    if (std::filesystem::is_directory(e, ec))
      rooms.push_back(std::string(kReleaseRoom) + text::utf8_lossy(e.filename().native()));
  }
  return rooms;
}

enum class Outcome { next, end };

// A frame from the reader: whether the session goes on.
awaitable<Outcome> on_frame(Session& s, rtc::ws::Frame frame) {
  if (auto* t = std::get_if<rtc::ws::Text>(&frame)) {
    if (is_server_notice(t->text)) co_return Outcome::next;
    std::optional<Signal> sig;
    try {
      sig = parse_signal(t->text);
    } catch (const std::exception& e) {
      log::warn(log::kWebrtc, "非法信令消息", {{"e", e.what()}});
      co_return Outcome::next;
    }
    co_await handle_incoming_signal(s, *sig);
    co_return Outcome::next;
  }
  if (auto* e = std::get_if<rtc::ws::ReadError>(&frame)) {
    log::warn(log::kWebrtc, "信令连接异常", {{"e", e->message}});
    co_return Outcome::end;
  }
  if (std::holds_alternative<rtc::ws::Close>(frame) || std::holds_alternative<rtc::ws::EndOfStream>(frame))
    co_return Outcome::end;
  co_return Outcome::next;  // binary, ping, pong
}

// ---- start-up ----

// (An optional only because the race below needs a default-constructible result.)
awaitable<std::optional<rtc::ws::ConnectResult>> connect_optional(std::string url) {
  co_return co_await rtc::ws::connect(std::move(url));
}

// Connects, unless the stop flag is seen set first (then nothing: the session ends normally).
awaitable<std::optional<rtc::ws::Connection>> connect_signalling(
    std::string url, std::shared_ptr<std::atomic<bool>> stop_flag) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (connect_optional(std::move(url)) || stop_seen(stop_flag));
  if (raced.index() == 1) co_return std::nullopt;
  rtc::ws::ConnectResult result = std::move(*std::get<0>(raced));
  if (auto* refused = std::get_if<rtc::ws::HandshakeRefused>(&result))
    throw Error(
        fmt::format("信令握手失败: HTTP {} {}", rtc::ws::status_text(refused->status), refused->body_text()));
  if (auto* failure = std::get_if<rtc::ws::Failure>(&result))
    throw Error(fmt::format("连接信令服务器失败: {}", failure->message));
  co_return std::move(std::get<rtc::ws::Connection>(result));
}

// Join, subscription and announcement (role "helper"), and the rest of the session state.
awaitable<void> start_session(Session& s, const std::string& room) {
  auto executor = co_await asio::this_coro::executor;
  Signal join = Signal::Join{room, s.device, s.role};
  co_await send_signal(s, join);

  if (s.helper()) {
    std::vector<std::string> rooms = release_rooms(s.env.cache);
    if (!rooms.empty()) {
      std::string text = build_subscribe_message(rooms);
      co_await send_text_or_throw(s, std::move(text));
      log::info(log::kWebrtc, "订阅种子房间供片", {{"rooms", std::to_string(rooms.size())}});
    }
  }

  s.api = std::make_unique<rtc::Api>(executor);
  look_up_ice_names(*s.api);
  s.events = std::make_shared<EventQueue>(executor);
  s.cached = std::make_shared<CachedChunks>(scan_cached_chunks(s.env.cache));
  s.pending_parts = std::make_shared<PendingParts>();

  if (s.helper()) {
    CachedChunks copy = *s.cached;
    if (!copy.empty()) {
      log::info(log::kWebrtc, "宣告本机供片能力", {{"releases", std::to_string(copy.size())}});
      s.announcements.sent(Clock::now());
      co_await announce(s, copy, OnFailure::raise);
    }
  }
}

// ---- the loop ----

// The loop's timers. Ticks fall on multiples of the period from the loop's start; one that the loop
// was too busy for is delivered at once and the rest of the missed ones are skipped.
struct LoopClock {
  explicit LoopClock(const asio::any_io_executor& ex) : tick_timer(ex), announce_timer(ex), stop_timer(ex) {}
  Clock::time_point tick_origin = Clock::now();
  Clock::time_point next_tick = tick_origin;
  asio::steady_timer tick_timer, announce_timer, stop_timer;
  SourceSelect select;

  void tick_taken() {
    auto periods = (Clock::now() - tick_origin) / kTickPeriod + 1;
    next_tick = tick_origin + periods * kTickPeriod;
  }
};

// What signal_session_select took from the source that won.
struct Selected {
  Source source;
  std::optional<rtc::ws::Frame> frame;
  std::optional<SessionEvent> event;
};

// signal_session_select: waits until one of the sources has something, then takes it from that
// one only, trying them from a random one each time (SourceSelect); nothing when the read timeout
// of this pass (`read_deadline`) elapsed first. Nothing is taken from a source that did not win:
// an unread frame stays in the reader, an event in the queue, a due tick or announcement stays due.
// The stop flag is looked at again at least every kStopCheck.
awaitable<std::optional<Selected>> signal_session_select(Session& s, rtc::ws::Reader& reader, LoopClock& lc,
                                                         Clock::time_point read_deadline) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    Selected got{Source::stop, std::nullopt, std::nullopt};
    const Clock::time_point now = Clock::now();
    auto source = lc.select.poll([&](Source k) {
      switch (k) {
        case Source::frame:
          got.frame = reader.try_next_frame();
          return got.frame.has_value();
        case Source::event:
          got.event = s.events->try_pop();
          return got.event.has_value();
        case Source::tick:
          return now >= lc.next_tick;
        case Source::announce: {
          auto due = s.announcements.due();
          return due && now >= *due;
        }
        case Source::stop:
          return s.stop_flag->load();
      }
      return false;
    });
    if (source) {
      got.source = *source;
      co_return got;
    }
    if (now >= read_deadline) co_return std::nullopt;
    lc.tick_timer.expires_at(lc.next_tick);
    lc.announce_timer.expires_at(s.announcements.due().value_or(Clock::time_point::max()));
    lc.stop_timer.expires_at(std::min(now + kStopCheck, read_deadline));
    s.events->wake_timer().expires_at(Clock::time_point::max());
    if (!s.events->empty()) continue;
    co_await (reader.wait_ready() || s.events->wake_timer().async_wait(asio::as_tuple(asio::use_awaitable)) ||
              lc.tick_timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              lc.announce_timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              lc.stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

awaitable<void> run_loop(Session& s, rtc::ws::Reader& reader) {
  LoopClock lc(co_await asio::this_coro::executor);
  for (;;) {
    // A fresh read timeout on every pass, whichever source ended the one before.
    auto got = co_await signal_session_select(s, reader, lc, Clock::now() + kReadTimeout);
    if (!got) {
      log::warn(log::kWebrtc, "信令 20s 无响应，疑似僵死，断开重连");
      co_return;
    }
    switch (got->source) {
      case Source::frame:
        if (co_await on_frame(s, std::move(*got->frame)) == Outcome::end) co_return;
        break;
      case Source::event:
        co_await on_event(s, std::move(*got->event));
        break;
      case Source::tick:
        lc.tick_taken();
        s.flush_drop_warnings(Clock::now());
        release_unconnected(s, Clock::now());
        co_await on_tick(s);
        break;
      case Source::announce:
        co_await announce_changed(s);
        break;
      case Source::stop:
        co_return;
    }
  }
}

}  // namespace

awaitable<void> run_signal_session(std::string signal, std::string room, std::string device, std::string role,
                                   std::shared_ptr<std::atomic<bool>> stop_flag, const HandlerEnv& env) {
  std::string url = session_url(signal, room, device, role);
  std::optional<rtc::ws::Connection> conn = co_await connect_signalling(std::move(url), stop_flag);
  if (!conn) co_return;
  rtc::ws::Reader reader = std::move(conn->reader);
  Session s(std::move(device), std::move(role), env, std::move(conn->writer), stop_flag,
            co_await asio::this_coro::executor);
  asio::co_spawn(co_await asio::this_coro::executor, abort_on_stop(s, s.alive), asio::detached);
  std::exception_ptr failure;
  try {
    co_await start_session(s, room);
    co_await run_loop(s, reader);
  } catch (const Stopped&) {
    // A send failed because Ctrl-C aborted the connection: a normal end.
  } catch (...) {
    failure = std::current_exception();
  }
  // A page's download under way ends with the session (its page is told, while its connection
  // is still there).
  co_await end_page_downloads(s.pending_parts);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kv::webrtc
