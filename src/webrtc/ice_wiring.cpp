// ICE settings, the wiring of peer connections and data channels onto the session's event queue,
// the cache scan and the signalling URL.
#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/dir_list.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"
#include "event_queue.hpp"
#include "webrtc/session.hpp"

namespace kv::webrtc {

namespace {

// The environment variable as text; unset or not valid UTF-8 counts as missing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // utf8_lossy changes only a string that is not valid UTF-8, so a value it would alter is treated
  // as unset rather than passed on in its repaired form.
  if (text::utf8_lossy(s) != s) return std::nullopt;
  return s;
}

bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  while (true) {
    size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    // An empty part covers "1..2", a leading dot and a trailing dot. A trailing dot leaves an
    // empty remainder, which fails here.
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

bool usable_turn_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  bool all_numeric = true;
  std::string_view rest = host;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      all_numeric = all_numeric && digit;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // "10.1" or "1.2.3.256" would reach the resolver, which reads numbers its own way.
  return !all_numeric || is_dotted_quad(host);
}

namespace {

// The configuration of build_ice_config; `announce`: log the TURN lines (once per connection).
rtc::Configuration ice_config(bool announce) {
  rtc::Configuration config;
  // Both STUN servers are present in every configuration, without credentials, whether or not TURN
  // is added.
  config.ice_servers.push_back(rtc::IceServer{{"stun:stun.l.google.com:19302"}, {}, {}});
  config.ice_servers.push_back(rtc::IceServer{{"stun:stun.cloudflare.com:3478"}, {}, {}});
  auto host = env_text("KEVANTOR_TURN_HOST");
  auto user = env_text("KEVANTOR_TURN_USER");
  auto pass = env_text("KEVANTOR_TURN_PASS");
  // Any of the three variables unset, not UTF-8 or empty leaves a STUN-only configuration, with no
  // log line.
  if (!host || !user || !pass || host->empty() || user->empty() || pass->empty()) return config;
  if (!usable_turn_host(*host)) {
    if (announce) log::warn(log::kWebrtc, "KEVANTOR_TURN_HOST 不可用，不使用 TURN 中继", {{"host", *host}});
    return config;
  }
  std::vector<std::string> urls;
  // UDP is offered only when KEVANTOR_TURN_UDP is exactly "1"; TCP on port 3478 is always offered,
  // after UDP when both are present.
  if (env_text("KEVANTOR_TURN_UDP") == std::optional<std::string>("1"))
    urls.push_back(fmt::format("turn:{}:3478?transport=udp", *host));
  urls.push_back(fmt::format("turn:{}:3478?transport=tcp", *host));
  // The credential goes to the WebRTC stack only; the event names the host and the URLs.
  if (announce)
    log::info(log::kWebrtc, "WebRTC TURN 中继已启用", {{"host", *host}, {"urls", text::quoted_list(urls)}});
  // The URLs are moved only after the log line has used them. The user and password go into this
  // entry only.
  config.ice_servers.push_back(rtc::IceServer{std::move(urls), std::move(*user), std::move(*pass)});
  return config;
}

}  // namespace

rtc::Configuration build_ice_config() {
  return ice_config(true);
}

// Builds the same server list as build_ice_config but with announce false, so the lookup does not
// repeat the TURN log lines.
void look_up_ice_names(rtc::Api& api) {
  api.look_up_ice_servers(ice_config(false));
}

// ---- event queue ----

bool EventSender::send(SessionEvent event) const {
  // False once the receiver closed the queue; the event is then lost.
  return q_->push(std::move(event));
}

bool EventQueue::push(SessionEvent event) {
  // Drop counts due for a warning are gathered under the lock and logged after it is released (see
  // the loop below).
  std::vector<std::pair<std::string, uint64_t>> reports;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (auto* t = std::get_if<SessionEvent::DcText>(&event.value)) {
      const auto now = BurstWarning::Clock::now();
      const size_t size = t->text.size();
      // A page entry is made on the first text of a peer id. A page left empty is later forgotten
      // by try_pop or flush_drop_warnings once its BurstWarning is idle.
      auto self = pages_.try_emplace(t->peer_id).first;
      auto dropped_from = [&](std::map<std::string, Page>::iterator page) {
        // drop() counts every drop but returns a non-zero count only when its interval allows a
        // report. Counts held back here come out through flush_drop_warnings.
        if (uint64_t n = page->second.drops.drop(now)) reports.emplace_back(page->first, n);
      };
      // A text larger than the page's byte share is discarded, counted as a drop of its own page,
      // and never queued. push still returns true.
      if (size > max_page_bytes_) {
        dropped_from(self);
      } else {
        // First the page's own share, then the session's total, which the page holding the most
        // pays for (often the same page).
        Page& own = self->second;
        // Evicts the page's own oldest texts until one more fits both its count and byte share.
        // For example, with a share of 3 texts and 3 waiting, one is dropped, leaving room for the
        // new one.
        while (!own.texts.empty() &&
               (own.texts.size() + 1 > max_page_texts_ || own.bytes + size > max_page_bytes_)) {
          drop_oldest(own);
          dropped_from(self);
        }
        // Over the session total, the victim is the page with the most texts when the count is
        // what overflows, and otherwise the one with the most bytes. Ties go to the first page in
        // peer-id order, because the comparison is strict.
        while (dc_texts_ > 0 && (dc_texts_ + 1 > max_dc_texts_ || dc_bytes_ + size > max_dc_bytes_)) {
          auto victim = pages_.end();
          const bool by_bytes = dc_texts_ + 1 <= max_dc_texts_;
          for (auto it = pages_.begin(); it != pages_.end(); ++it) {
            if (it->second.texts.empty()) continue;
            if (victim == pages_.end() || (by_bytes ? it->second.bytes > victim->second.bytes
                                                    : it->second.texts.size() > victim->second.texts.size()))
              victim = it;
          }
          drop_oldest(victim->second);
          dropped_from(victim);
        }
        // Texts and other events share one sequence counter, so items_ orders them all by arrival.
        // Each page's deque also stays ascending, which try_pop relies on.
        const uint64_t seq = next_seq_++;
        own.texts.push_back(seq);
        own.bytes += size;
        ++dc_texts_;
        dc_bytes_ += size;
        items_.emplace(seq, std::move(event));
      }
    } else {
      // Events other than texts are queued without any bound or drop.
      items_.emplace(next_seq_++, std::move(event));
    }
  }
  for (const auto& [peer, n] : reports) warn_drops(peer, n);
  // The wake timer belongs to the receiver's executor: cancel it there, never from here.
  boost::asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.cancel();
  });
  return true;
}

void EventQueue::warn_drops(const std::string& peer_id, uint64_t dropped) const {
  // The warning names the page's shares even when the drop was charged to the session total.
  log::warn(log::kWebrtc, "DataChannel 消息积压，丢弃最早的消息",
            {{"dropped", std::to_string(dropped)},
             {"peer_id", peer_id},
             {"limit", std::to_string(max_page_texts_)},
             {"limit_bytes", std::to_string(max_page_bytes_)}});
}

// Callers only call this for a page with waiting texts; front() on an empty deque would be
// undefined. If the sequence number is no longer in items_, only the deque entry goes and the
// counters stay.
void EventQueue::drop_oldest(Page& page) {
  auto it = items_.find(page.texts.front());
  page.texts.pop_front();
  if (it == items_.end()) return;
  // std::get assumes a text: every number in a page's deque was stored with a DcText event.
  const size_t size = std::get<SessionEvent::DcText>(it->second.value).text.size();
  page.bytes -= size;
  --dc_texts_;
  dc_bytes_ -= size;
  items_.erase(it);
}

std::optional<SessionEvent> EventQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto first = items_.begin();
  SessionEvent e = std::move(first->second);
  items_.erase(first);
  if (auto* t = std::get_if<SessionEvent::DcText>(&e.value)) {
    // The oldest event of all is its page's oldest text.
    auto page = pages_.find(t->peer_id);
    if (page != pages_.end() && !page->second.texts.empty()) {
      page->second.texts.pop_front();
      page->second.bytes -= t->text.size();
      // An emptied page is kept while its BurstWarning still holds unreported drops or is within
      // its interval, so the count survives for flush_drop_warnings.
      if (page->second.texts.empty() && page->second.drops.idle(BurstWarning::Clock::now()))
        pages_.erase(page);
    }
    --dc_texts_;
    dc_bytes_ -= t->text.size();
  }
  return e;
}

void EventQueue::flush_drop_warnings(BurstWarning::Clock::time_point now) {
  std::vector<std::pair<std::string, uint64_t>> reports;
  {
    std::lock_guard lock(mu_);
    for (auto it = pages_.begin(); it != pages_.end();) {
      if (uint64_t n = it->second.drops.flush(now)) reports.emplace_back(it->first, n);
      // Pages are forgotten only when empty and idle, so a page recreated later starts a fresh
      // BurstWarning without breaking the reporting interval.
      if (it->second.texts.empty() && it->second.drops.idle(now))
        it = pages_.erase(it);
      else
        ++it;
    }
  }
  for (const auto& [peer, n] : reports) warn_drops(peer, n);
}

size_t EventQueue::dc_texts() const {
  std::lock_guard lock(mu_);
  return dc_texts_;
}

size_t EventQueue::dc_bytes() const {
  std::lock_guard lock(mu_);
  return dc_bytes_;
}

size_t EventQueue::page_texts(const std::string& peer_id) const {
  std::lock_guard lock(mu_);
  auto it = pages_.find(peer_id);
  return it == pages_.end() ? 0 : it->second.texts.size();
}

bool EventQueue::empty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  // Clearing the pages also discards drop counts not yet reported, so they are never warned.
  closed_ = true;
  items_.clear();
  pages_.clear();
  dc_texts_ = dc_bytes_ = 0;
}

// ---- bounds ----

uint64_t BurstWarning::drop(Clock::time_point now) {
  // The first drop of a fresh BurstWarning is reported at once, because last_report_ is empty.
  // With every_ of 5 s, drops at 0 s, 1 s and 2 s report 1, then 0, then 0; flush at 5 s returns
  // 2.
  ++unreported_;
  return flush(now);
}

uint64_t BurstWarning::flush(Clock::time_point now) {
  if (unreported_ == 0) return 0;
  if (last_report_ && now - *last_report_ < every_) return 0;
  last_report_ = now;
  return std::exchange(unreported_, 0);
}

bool BurstWarning::idle(Clock::time_point now) const {
  // Idle means nothing is held and a full interval has passed since the last report.
  return unreported_ == 0 && (!last_report_ || now - *last_report_ >= every_);
}

size_t PendingIce::cost(const Entry& e) {
  // Cost is the lengths of the peer id, candidate text and mid, with no fixed charge per entry.
  return e.first.size() + e.second.candidate.size() + (e.second.sdp_mid ? e.second.sdp_mid->size() : 0);
}

// Returns how many entries were dropped. An entry larger than the whole byte bound is not stored
// and counts as one drop; otherwise the oldest entries go until one more fits both bounds.
size_t PendingIce::push(std::string peer, rtc::IceCandidate candidate) {
  Entry entry(std::move(peer), std::move(candidate));
  size_t c = cost(entry);
  if (c > max_bytes_) return 1;
  size_t dropped = 0;
  while (!items_.empty() && (items_.size() + 1 > max_entries_ || bytes_ + c > max_bytes_)) {
    bytes_ -= cost(items_.front());
    items_.pop_front();
    ++dropped;
  }
  bytes_ += c;
  items_.push_back(std::move(entry));
  return dropped;
}

std::deque<PendingIce::Entry> PendingIce::take_all() {
  bytes_ = 0;
  // The byte count is reset together with the entries handed out, keeping bytes_ equal to the cost
  // of what remains.
  return std::exchange(items_, {});
}

void PendingIce::erase_peer(const std::string& peer) {
  std::erase_if(items_, [&](const Entry& e) {
    if (e.first != peer) return false;
    bytes_ -= cost(e);
    return true;
  });
}

// An empty room records nothing and leaves any earlier mapping. Otherwise the peer's old entry is
// erased first, so a re-record is not counted twice and becomes the newest.
size_t PeerRooms::record(const std::string& peer, const std::string& room) {
  if (room.empty()) return 0;
  erase(peer);
  size_t c = peer.size() + room.size();
  // The old entry is already gone here, so a peer whose new pair exceeds the bound ends with no
  // room recorded.
  if (c > max_bytes_) return 1;
  size_t dropped = 0;
  while (!order_.empty() && (rooms_.size() + 1 > max_entries_ || bytes_ + c > max_bytes_)) {
    // The front is copied because erase destroys the element a reference would point to.
    erase(std::string(order_.front()));
    ++dropped;
  }
  order_.push_back(peer);
  // The entry keeps the position of its order element, so erase removes it without searching
  // order_.
  rooms_.emplace(peer, Entry{room, std::prev(order_.end())});
  bytes_ += c;
  return dropped;
}

std::string PeerRooms::room_of(const std::string& peer) const {
  auto it = rooms_.find(peer);
  // Unknown peers get an empty string, which record never stores, so it reads as "no room".
  return it == rooms_.end() ? std::string() : it->second.room;
}

void PeerRooms::erase(const std::string& peer) {
  auto it = rooms_.find(peer);
  if (it == rooms_.end()) return;
  bytes_ -= it->first.size() + it->second.room.size();
  order_.erase(it->second.order);
  rooms_.erase(it);
}

bool AnnounceThrottle::request(Clock::time_point now) {
  // True means send now, and the caller reports the send through sent(); a refusal marks the
  // announcement as pending.
  if (!last_ || now - *last_ >= gap_) return true;
  pending_ = true;
  return false;
}

std::optional<AnnounceThrottle::Clock::time_point> AnnounceThrottle::due() const {
  if (!pending_) return std::nullopt;
  // request sets pending_ only after last_ has a value, so the dereference follows a send.
  return *last_ + gap_;
}

void AnnounceThrottle::sent(Clock::time_point now) {
  last_ = now;
  pending_ = false;
}

// ---- wiring ----

void wire_peer_connection(const std::shared_ptr<rtc::PeerConnection>& pc, std::string peer_id,
                          EventSender sender) {
  // This copy is moved into the state-change callback, since peer_id itself is still captured by
  // copy in the two callbacks before it.
  std::string peer = peer_id;
  pc->on_local_candidate([peer_id, sender](std::optional<rtc::IceCandidate> candidate) {
    // An empty candidate marks the end of gathering and is not forwarded.
    if (!candidate) return;  // end of gathering
    sender.send(SessionEvent{SessionEvent::LocalIce{peer_id, std::move(*candidate)}});
  });
  // At most kMaxChannelsPerConnection of the page's channels at a time; one more is closed at once.
  // A page that goes on opening them loses its connection: the session releases it as it does a
  // failed one (every closed channel keeps a webrtcbin thread until then).
  std::weak_ptr<rtc::PeerConnection> weak_pc = pc;
  pc->on_data_channel(
      [sender, peer_id, weak_pc, gate = ChannelGate(peer_id)](std::shared_ptr<rtc::DataChannel> channel) {
        switch (gate.admit(channel)) {
          case ChannelGate::Verdict::admitted:
            wire_data_channel(channel, sender, peer_id);
            break;
          case ChannelGate::Verdict::refused:
            break;
          case ChannelGate::Verdict::too_many:
            log::warn(log::kWebrtc, "DataChannel 通道过多，释放连接",
                      {{"peer_id", peer_id}, {"limit", std::to_string(kMaxChannelsPerConnection)}});
            // Reporting the connection as failed makes the session release it through the same
            // path as a real failure.
            sender.send(
                SessionEvent{SessionEvent::PeerState{peer_id, weak_pc, rtc::PeerConnectionState::failed}});
            break;
        }
      });
  // The session releases a connection that failed or closed (the page went away without a
  // peer_left) and learns here that one connected. The connection is held weakly: the callback
  // lives inside it.
  std::weak_ptr<rtc::PeerConnection> weak = pc;
  pc->on_state_change([peer_id = std::move(peer), weak, sender](rtc::PeerConnectionState state) {
    using S = rtc::PeerConnectionState;
    // Other states, such as connecting or disconnected, are not forwarded.
    if (state == S::connected || state == S::failed || state == S::closed)
      sender.send(SessionEvent{SessionEvent::PeerState{peer_id, weak, state}});
  });
}

void wire_data_channel(const std::shared_ptr<rtc::DataChannel>& channel, EventSender sender,
                       std::string peer_id) {
  // The callbacks hold their channel (the answer goes back on it); the channel's end (or its
  // connection's) drops them, which ends that cycle.
  channel->on_text([channel, sender, peer_id](std::string text) {
    sender.send(SessionEvent{SessionEvent::DcText{text::utf8_lossy(text), channel, peer_id}});
  });
  channel->on_binary([channel, sender, peer_id](std::vector<uint8_t> data) {
    // Binary messages are read as bytes and lossily converted, so they take the same DcText path
    // as text.
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    sender.send(SessionEvent{SessionEvent::DcText{text::utf8_lossy(bytes), channel, peer_id}});
  });
}

// ---- cache scan ----

std::optional<uint64_t> parse_chunk_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  // Names look like "<digits>.part" with an optional leading '+'. For example, "+42.part" gives
  // 42, while ".part" and "x1.part" give nothing. "007.part" gives 7, so two files can yield the
  // same index.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The check rejects any value where value*10+d would pass UINT64_MAX, so
    // "18446744073709551616.part" gives nothing instead of wrapping.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

CachedChunks scan_cached_chunks(const app::ChunkCache& cache) {
  CachedChunks out;
  std::vector<std::filesystem::path> releases;
  try {
    // An unreadable cache directory gives an empty map instead of an error.
    releases = list_dir_entries(cache.dir());
  } catch (...) {
    return out;
  }
  for (const auto& dir : releases) {
    std::error_code ec;
    // With the error_code overload, a failed status check counts as not a directory, so the entry
    // is skipped.
    if (!std::filesystem::is_directory(dir, ec)) continue;  // follows links
    std::vector<std::filesystem::path> entries;
    try {
      entries = list_dir_entries(dir);
    } catch (...) {
    }
    std::vector<uint64_t> indices;
    for (const auto& e : entries)
      if (auto i = parse_chunk_file_name(e.filename().native())) indices.push_back(*i);
    if (indices.empty()) continue;
    std::sort(indices.begin(), indices.end());
    // Keys are the directory names made valid UTF-8 lossily.
    out[text::utf8_lossy(dir.filename().native())] = std::move(indices);
  }
  return out;
}

// ---- the signalling URL ----

void check_signal_url(std::string_view url) {
  if (!url.starts_with("ws://") && !url.starts_with("wss://")) throw Error("信令地址必须是 ws:// 或 wss://");
}

std::string url_encode(std::string_view text) {
  // Every byte outside the unreserved set is percent-encoded, so '&', '=' and spaces in a value
  // cannot split the query.
  return percent::encode(text, percent::kUnreserved);
}

std::string session_url(std::string_view signal, std::string_view room, std::string_view device,
                        std::string_view role) {
  while (signal.ends_with('?')) signal.remove_suffix(1);
  return fmt::format("{}?room={}&device={}&role={}", signal, url_encode(room), url_encode(device),
                     url_encode(role));
}

}  // namespace kv::webrtc
