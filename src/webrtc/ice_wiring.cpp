// ICE settings, the wiring of peer connections and data channels onto the session's event queue,
// the cache scan and the signalling URL.
#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <system_error>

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
  if (text::utf8_lossy(s) != s) return std::nullopt;
  return s;
}

}  // namespace

rtc::Configuration build_ice_config() {
  rtc::Configuration config;
  config.ice_servers.push_back(rtc::IceServer{{"stun:stun.l.google.com:19302"}, {}, {}});
  config.ice_servers.push_back(rtc::IceServer{{"stun:stun.cloudflare.com:3478"}, {}, {}});
  auto host = env_text("KEVANTOR_TURN_HOST");
  auto user = env_text("KEVANTOR_TURN_USER");
  auto pass = env_text("KEVANTOR_TURN_PASS");
  if (!host || !user || !pass || host->empty() || user->empty() || pass->empty()) return config;
  std::vector<std::string> urls;
  if (env_text("KEVANTOR_TURN_UDP") == std::optional<std::string>("1"))
    urls.push_back(fmt::format("turn:{}:3478?transport=udp", *host));
  urls.push_back(fmt::format("turn:{}:3478?transport=tcp", *host));
  // The credential goes to the WebRTC stack only; the event names the host and the URLs.
  log::info(log::kWebrtc, "WebRTC TURN 中继已启用", {{"host", *host}, {"urls", text::quoted_list(urls)}});
  config.ice_servers.push_back(rtc::IceServer{std::move(urls), std::move(*user), std::move(*pass)});
  return config;
}

// ---- event queue ----

bool EventSender::send(SessionEvent event) const {
  return q_->push(std::move(event));
}

bool EventQueue::push(SessionEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(event));
  }
  // The wake timer belongs to the receiver's executor: cancel it there, never from here.
  boost::asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->wake_.cancel();
  });
  return true;
}

std::optional<SessionEvent> EventQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  SessionEvent e = std::move(items_.front());
  items_.pop_front();
  return e;
}

bool EventQueue::empty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
}

// ---- wiring ----

void wire_peer_connection(const std::shared_ptr<rtc::PeerConnection>& pc, std::string peer_id,
                          EventSender sender) {
  pc->on_local_candidate([peer_id = std::move(peer_id), sender](std::optional<rtc::IceCandidate> candidate) {
    if (!candidate) return;  // end of gathering
    sender.send(SessionEvent{SessionEvent::LocalIce{peer_id, std::move(*candidate)}});
  });
  pc->on_data_channel(
      [sender](std::shared_ptr<rtc::DataChannel> channel) { wire_data_channel(channel, sender); });
}

void wire_data_channel(const std::shared_ptr<rtc::DataChannel>& channel, EventSender sender) {
  // The callbacks hold their channel (the answer goes back on it); closing the connection drops
  // them, which ends that cycle.
  channel->on_text([channel, sender](std::string text) {
    sender.send(SessionEvent{SessionEvent::DcText{text::utf8_lossy(text), channel}});
  });
  channel->on_binary([channel, sender](std::vector<uint8_t> data) {
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    sender.send(SessionEvent{SessionEvent::DcText{text::utf8_lossy(bytes), channel}});
  });
}

// ---- cache scan ----

std::optional<uint64_t> parse_chunk_file_name(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

CachedChunks scan_cached_chunks(const app::ChunkCache& cache) {
  CachedChunks out;
  std::vector<std::filesystem::path> releases;
  try {
    releases = list_dir_entries(cache.dir());
  } catch (...) {
    return out;
  }
  for (const auto& dir : releases) {
    std::error_code ec;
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
    out[text::utf8_lossy(dir.filename().native())] = std::move(indices);
  }
  return out;
}

// ---- the signalling URL ----

void check_signal_url(std::string_view url) {
  if (!url.starts_with("ws://") && !url.starts_with("wss://")) throw Error("信令地址必须是 ws:// 或 wss://");
}

std::string url_encode(std::string_view text) {
  return percent::encode(text, percent::kUnreserved);
}

std::string session_url(std::string_view signal, std::string_view room, std::string_view device,
                        std::string_view role) {
  while (signal.ends_with('?')) signal.remove_suffix(1);
  return fmt::format("{}?room={}&device={}&role={}", signal, url_encode(room), url_encode(device),
                     url_encode(role));
}

}  // namespace kv::webrtc
