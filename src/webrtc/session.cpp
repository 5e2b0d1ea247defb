// The signalling session: start-up, the loop over its four sources, and what each incoming signal
// does.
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
#include <random>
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

awaitable<void> send_text_or_throw(rtc::ws::Writer& w, std::string text) {
  if (auto failure = co_await w.send_text(text)) throw Error(failure->message);
}

awaitable<void> send_signal(rtc::ws::Writer& w, const Signal& s) {
  std::string text = serialize_signal(s);
  co_await send_text_or_throw(w, std::move(text));
}

awaitable<void> send_capability(rtc::ws::Writer& w, std::string_view from, std::string_view to,
                                const ReleaseMap& releases, std::string_view room) {
  std::string text = build_capability_message(from, to, releases, room);
  co_await send_text_or_throw(w, std::move(text));
}

// Everything one session holds; dropped together when the session returns. Members are destroyed in
// reverse order, so the peer connections go before the Api that made them.
struct Session {
  std::string device;
  std::string role;
  const HandlerEnv& env;
  rtc::ws::Writer writer;
  std::map<std::string, std::string> peer_rooms;  // PeerRooms: last non-empty room per peer
  std::unique_ptr<rtc::Api> api;
  // PeerConnections, at most kMaxPeerConnections: each holds a webrtcbin pipeline with its own
  // threads, so a server (or peers) sending offers from ever new ids must not grow it without end.
  std::map<std::string, std::shared_ptr<rtc::PeerConnection>> pcs;
  // PendingIce, in arrival order, at most kMaxPendingIce: candidates of senders that never offer
  // would otherwise pile up for the whole session. The oldest goes first.
  std::deque<std::pair<std::string, rtc::IceCandidate>> pending_ice;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<CachedChunks> cached;
  std::shared_ptr<PendingParts> pending_parts;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Chunk storage handed from one read to the next, for the data channels and the WebSocket
  // fallback alike; and the data channels' outgoing queues, whose tasks end with the session.
  std::shared_ptr<ChunkBuffers> chunk_buffers = std::make_shared<ChunkBuffers>();
  std::shared_ptr<Outboxes> outboxes = std::make_shared<Outboxes>(chunk_buffers);

  bool helper() const { return role == "helper"; }
  bool fetcher() const { return role == "fetcher"; }
  EventSender sender() const { return EventSender(events); }
  std::string room_of(const std::string& peer) const {
    auto it = peer_rooms.find(peer);
    return it == peer_rooms.end() ? std::string() : it->second;
  }
  void record_room(const std::string& peer, const std::string& room) {
    if (!room.empty()) peer_rooms[peer] = room;
  }
  ~Session() {
    if (events) events->close();
  }
};

// True when a connection for `peer` may be made (it replaces one, or there is room for one more).
bool admit_peer(const Session& s, const std::string& peer) {
  if (s.pcs.contains(peer) || s.pcs.size() < kMaxPeerConnections) return true;
  log::warn(log::kWebrtc, "peer 连接数已达上限，忽略 offer",
            {{"peer_id", peer}, {"limit", std::to_string(kMaxPeerConnections)}});
  return false;
}

// The capability announcement: the whole map without room, then one message per release in its room.
// At start-up the first failed send ends the session; a re-announcement drops each failed send and
// goes on with the next message.
enum class OnFailure { raise, drop };
awaitable<void> announce(Session& s, const CachedChunks& copy, OnFailure on_failure) {
  std::vector<std::pair<ReleaseMap, std::string>> messages;
  messages.emplace_back(to_release_map(copy), "");
  for (const auto& [r, indices] : copy) {
    ReleaseMap one;
    one[r] = indices;
    messages.emplace_back(std::move(one), std::string(kReleaseRoom) + r);
  }
  for (const auto& [releases, room] : messages) {
    try {
      co_await send_capability(s.writer, s.device, "", releases, room);
    } catch (const Error&) {
      if (on_failure == OnFailure::raise) throw;
    }
  }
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
    co_await send_capability(s.writer, s.device, to, releases, room);
  } catch (const Error&) {
  }
}

awaitable<void> offer_to(Session& s, const std::string& peer, const std::string& room) {
  if (peer == s.device || s.pcs.contains(peer) || !admit_peer(s, peer)) co_return;
  rtc::Configuration config = build_ice_config();
  auto pc = co_await s.api->create_peer_connection(std::move(config));
  wire_peer_connection(pc, peer, s.sender());
  std::string label(kChunkLabel);
  auto channel = pc->create_data_channel(label);
  wire_data_channel(channel, s.sender());
  rtc::SessionDescription offer = co_await pc->create_offer();
  std::string sdp = offer.sdp;
  co_await pc->set_local_description(std::move(offer));
  s.pcs[peer] = pc;
  Signal msg = Signal::Offer{s.device, peer, std::move(sdp), room};
  co_await send_signal(s.writer, msg);
}

awaitable<void> answer_offer(Session& s, const Signal::Offer& o) {
  if (!admit_peer(s, o.from)) co_return;
  rtc::Configuration config = build_ice_config();
  auto pc = co_await s.api->create_peer_connection(std::move(config));
  wire_peer_connection(pc, o.from, s.sender());
  rtc::SessionDescription remote = with_context(
      "解析 offer SDP 失败", [&] { return rtc::SessionDescription::parse(rtc::SdpType::offer, o.sdp); });
  co_await pc->set_remote_description(std::move(remote));
  rtc::SessionDescription answer = co_await pc->create_answer();
  std::string sdp = answer.sdp;
  co_await pc->set_local_description(std::move(answer));
  // Every waiting candidate leaves the queue: this sender's are applied, the others are lost.
  auto waiting = std::move(s.pending_ice);
  s.pending_ice.clear();
  for (auto& [peer, candidate] : waiting) {
    if (peer != o.from) continue;
    try {
      pc->add_ice_candidate(candidate);
    } catch (const std::exception&) {
    }
  }
  s.pcs[o.from] = pc;
  Signal msg = Signal::Answer{s.device, o.from, std::move(sdp), s.room_of(o.from)};
  co_await send_signal(s.writer, msg);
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
    auto it = s.pcs.find(m->from);
    if (it == s.pcs.end()) co_return;
    auto pc = it->second;
    rtc::SessionDescription remote = with_context(
        "解析 answer SDP 失败", [&] { return rtc::SessionDescription::parse(rtc::SdpType::answer, m->sdp); });
    co_await pc->set_remote_description(std::move(remote));
  } else if (auto* m = sig.get_if<Signal::Ice>()) {
    s.record_room(m->from, m->room);
    rtc::IceCandidate candidate{m->candidate, m->sdp_mid, m->sdp_mline_index, std::nullopt};
    auto it = s.pcs.find(m->from);
    if (it != s.pcs.end()) {
      it->second->add_ice_candidate(candidate);
    } else {
      if (s.pending_ice.size() >= kMaxPendingIce) s.pending_ice.pop_front();
      s.pending_ice.emplace_back(m->from, std::move(candidate));
    }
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
    co_await serve_chunk_ws(s.writer, s.device, *m, s.env, *s.chunk_buffers);
  }
  // join, capability, chunk_data_ws: nothing.
}

awaitable<void> on_event(Session& s, SessionEvent event) {
  if (auto* e = std::get_if<SessionEvent::LocalIce>(&event.value)) {
    Signal msg = Signal::Ice{s.device,
                             e->peer_id,
                             e->candidate.candidate,
                             e->candidate.sdp_mid,
                             e->candidate.sdp_mline_index,
                             s.room_of(e->peer_id)};
    co_await send_signal(s.writer, msg);
  } else if (auto* e = std::get_if<SessionEvent::DcText>(&event.value)) {
    EventSender sender = s.sender();
    std::function<void()> cache_updated = [sender] {
      sender.send(SessionEvent{SessionEvent::CacheUpdated{}});
    };
    // Returns at once for a chunk request (its channel's own task sends the answer); a
    // page-requested download holds the session until it ends or Ctrl-C abandons it.
    co_await handle_data_msg(std::move(e->text), e->channel, s.pending_parts, s.cached,
                             std::move(cache_updated), s.env, s.outboxes);
  } else {
    CachedChunks copy = *s.cached;
    log::info(log::kWebrtc, "cache 更新，重新广播供片能力", {{"releases", std::to_string(copy.size())}});
    co_await announce(s, copy, OnFailure::drop);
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
  for (const auto& m : messages) (void)co_await s.writer.send_text(m);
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

}  // namespace

awaitable<void> run_signal_session(std::string signal, std::string room, std::string device, std::string role,
                                   std::shared_ptr<std::atomic<bool>> stop_flag, const HandlerEnv& env) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  std::string url = session_url(signal, room, device, role);
  rtc::ws::ConnectResult result = co_await rtc::ws::connect(std::move(url));
  if (auto* refused = std::get_if<rtc::ws::HandshakeRefused>(&result))
    throw Error(
        fmt::format("信令握手失败: HTTP {} {}", rtc::ws::status_text(refused->status), refused->body_text()));
  if (auto* failure = std::get_if<rtc::ws::Failure>(&result))
    throw Error(fmt::format("连接信令服务器失败: {}", failure->message));
  auto& conn = std::get<rtc::ws::Connection>(result);
  rtc::ws::Reader reader = std::move(conn.reader);
  Session s{device,  role,    env,      std::move(conn.writer), {}, nullptr, {}, {}, nullptr,
            nullptr, nullptr, stop_flag};

  Signal join = Signal::Join{room, device, role};
  co_await send_signal(s.writer, join);

  if (s.helper()) {
    std::vector<std::string> rooms = release_rooms(env.cache);
    if (!rooms.empty()) {
      std::string text = build_subscribe_message(rooms);
      co_await send_text_or_throw(s.writer, std::move(text));
      log::info(log::kWebrtc, "订阅种子房间供片", {{"rooms", std::to_string(rooms.size())}});
    }
  }

  s.api = std::make_unique<rtc::Api>(executor);
  s.events = std::make_shared<EventQueue>(executor);
  s.cached = std::make_shared<CachedChunks>(scan_cached_chunks(env.cache));
  s.pending_parts = std::make_shared<PendingParts>();

  if (s.helper()) {
    CachedChunks copy = *s.cached;
    if (!copy.empty()) {
      log::info(log::kWebrtc, "宣告本机供片能力", {{"releases", std::to_string(copy.size())}});
      co_await announce(s, copy, OnFailure::raise);
    }
  }

  // Ticks fall on multiples of the period from here; one that the loop was too busy for is
  // delivered at once and the rest of the missed ones are skipped.
  const Clock::time_point tick_origin = Clock::now();
  Clock::time_point next_tick = tick_origin;
  asio::steady_timer tick_timer(executor);
  asio::steady_timer stop_timer(executor);
  std::minstd_rand rng(std::random_device{}());

  for (;;) {
    const Clock::time_point read_deadline = Clock::now() + kReadTimeout;
    bool handled = false;
    while (!handled) {
      // signal_session_select: the first ready source, trying them from a random one each time.
      const unsigned first = static_cast<unsigned>(rng() % 4);
      for (unsigned k = 0; k < 4 && !handled; ++k) {
        switch ((first + k) % 4) {
          case 0:
            if (auto frame = reader.try_next_frame()) {
              handled = true;
              if (co_await on_frame(s, std::move(*frame)) == Outcome::end) co_return;
            }
            break;
          case 1:
            if (auto event = s.events->try_pop()) {
              handled = true;
              co_await on_event(s, std::move(*event));
            }
            break;
          case 2:
            if (Clock::now() >= next_tick) {
              handled = true;
              auto periods = (Clock::now() - tick_origin) / kTickPeriod + 1;
              next_tick = tick_origin + periods * kTickPeriod;
              co_await on_tick(s);
            }
            break;
          case 3:
            if (stop_flag->load()) co_return;
            break;
        }
      }
      if (handled) break;
      if (Clock::now() >= read_deadline) {
        log::warn(log::kWebrtc, "信令 20s 无响应，疑似僵死，断开重连");
        co_return;
      }
      // Nothing ready: wait for any source; the stop flag is looked at again within 200 ms.
      tick_timer.expires_at(next_tick);
      stop_timer.expires_at(std::min(Clock::now() + kStopCheck, read_deadline));
      s.events->wake_timer().expires_at(Clock::time_point::max());
      if (!s.events->empty()) continue;
      co_await (reader.wait_ready() ||
                s.events->wake_timer().async_wait(asio::as_tuple(asio::use_awaitable)) ||
                tick_timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
}

}  // namespace kv::webrtc
