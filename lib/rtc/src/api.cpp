// Process-wide GStreamer set-up, log redirection, and the Api object.
#include "core.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace rtc {
namespace {

struct LogState {
  std::mutex mu;
  std::shared_ptr<const LogHandler> handler;
  std::atomic<LogLevel> max_level{LogLevel::warn};
};

LogState& log_state() {
  static LogState* s = new LogState;  // never destroyed: GStreamer threads may log during exit
  return *s;
}

std::shared_ptr<const LogHandler> current_handler() {
  auto& s = log_state();
  std::lock_guard l(s.mu);
  return s.handler;
}

void emit(LogLevel level, std::string_view target, std::string_view text) {
  if (level > log_state().max_level.load(std::memory_order_relaxed)) return;
  if (auto h = current_handler(); h && *h) (*h)(level, target, text);
}

GstDebugLevel to_gst(LogLevel l) {
  switch (l) {
    case LogLevel::error:
      return GST_LEVEL_ERROR;
    case LogLevel::warn:
      return GST_LEVEL_WARNING;
    case LogLevel::info:
      return GST_LEVEL_INFO;
    case LogLevel::debug:
      return GST_LEVEL_DEBUG;
    case LogLevel::trace:
      return GST_LEVEL_LOG;
  }
  return GST_LEVEL_WARNING;
}

LogLevel from_gst(GstDebugLevel l) {
  switch (l) {
    case GST_LEVEL_ERROR:
      return LogLevel::error;
    case GST_LEVEL_WARNING:
      return LogLevel::warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO:
      return LogLevel::info;
    case GST_LEVEL_DEBUG:
      return LogLevel::debug;
    default:
      return LogLevel::trace;
  }
}

std::atomic<bool> g_initialised{false};

void apply_gst_threshold() {
  if (g_initialised.load() && std::getenv("GST_DEBUG") == nullptr)
    gst_debug_set_default_threshold(to_gst(log_state().max_level.load()));
}

// The level a GStreamer line is reported at. usrsctp reports every message still queued when the
// association ends (a page that closes mid-chunk: one per part, hundreds at once) as an ERROR of
// its own, and the association's end ("Disconnected", a closed tab) and a send refused because
// the peer aborted the association too; the end itself is reported once, by sctpenc and by the
// connection's state, so these are debug lines.
LogLevel reported_level(std::string_view category, std::string_view text, GstDebugLevel level) {
  if (category == "sctpassociation" && text.starts_with("Event: SCTP_SEND_FAILED")) return LogLevel::debug;
  if (category == "sctpassociation" && text == "Disconnected") return LogLevel::debug;
  // A send that the element still had under way when the page's association was lost (our own
  // sends look at the channel's state first): part of the connection's end, not a fault.
  if (category == "sctpassociation" && text == "Association not connected yet") return LogLevel::debug;
  if (category == "sctpassociation" && text.starts_with("Error sending data on stream") &&
      (text.find("Connection reset by peer") != std::string_view::npos ||
       text.find("Broken pipe") != std::string_view::npos))
    return LogLevel::debug;
  return from_gst(level);
}

// GStreamer calls this (on the logging thread) only for lines that pass the category threshold.
void gst_log_function(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                      GObject*, GstDebugMessage* message, gpointer) {
  const gchar* text = gst_debug_message_get(message);
  const std::string_view category_name = gst_debug_category_get_name(category);
  const std::string_view body = text ? text : "";
  std::string line(category_name);
  line += ": ";
  line += body;
  emit(reported_level(category_name, body, level), "webrtc::gstreamer", line);
}

// GLib's structured log writer: g_warning/g_critical (also from GStreamer's g_return_if_fail) and
// libnice's messages (domain "libnice").
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  const char* domain = nullptr;
  const char* message = "";
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
      domain = static_cast<const char*>(fields[i].value);
    else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
      message = static_cast<const char*>(fields[i].value);
  }
  LogLevel level = (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? LogLevel::error
                   : (flags & G_LOG_LEVEL_WARNING)                      ? LogLevel::warn
                   : (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? LogLevel::info
                                                                        : LogLevel::debug;
  std::string line = domain ? domain : "glib";
  line += ": ";
  line += message ? message : "";
  emit(level, "webrtc::glib", line);
  return G_LOG_WRITER_HANDLED;
}

std::vector<std::string> host_ipv4_addresses() {
  std::vector<std::string> out;
  bool loopback = false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"127.0.0.1"};
  for (auto* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP)) continue;
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, b, sizeof b);
    if (p->ifa_flags & IFF_LOOPBACK) {
      loopback = true;
      continue;
    }
    out.emplace_back(b);
  }
  freeifaddrs(list);
  if (out.empty() && loopback) out.emplace_back("127.0.0.1");
  return out;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::string url_without_query(const detail::IceUrl& u) {
  const char* scheme = u.scheme == detail::IceUrl::Scheme::stun   ? "stun:"
                       : u.scheme == detail::IceUrl::Scheme::turn ? "turn:"
                                                                  : "turns:";
  std::string s = scheme + u.host + ":" + std::to_string(u.port);
  if (!u.transport.empty()) s += "?transport=" + u.transport;
  return s;
}

// The system's answer for `host`: its first IPv4 address (getaddrinfo, which may block for the
// resolver's whole retry time when no DNS server answers).
std::optional<std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::string> address;
  for (auto* p = found; p && !address; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, b, sizeof b);
    address = b;
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace

namespace detail {

// What is known of ICE servers' host names. A lookup runs on a detached thread of its own, so
// nothing waits for it: not the caller's executor, not an Api's destruction, not the end of the
// process (a thread still blocked then only holds this object, which it shares). Thread-safe.
class IceNames : public std::enable_shared_from_this<IceNames> {
 public:
  using Resolver = std::function<std::optional<std::string>(const std::string&)>;
  using Clock = std::chrono::steady_clock;

  explicit IceNames(Resolver resolver) : resolver_(std::move(resolver)) {}

  struct Known {
    bool answered = false;               // a lookup has answered (now or earlier)
    std::optional<std::string> address;  // its address, when it found one
  };

  // What is known of `host` now; starts a lookup when the answer is missing or old.
  Known lookup(const std::string& host) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto it = entries_.find(host);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxNames) forget_oldest();
      it = entries_.emplace(host, Entry{}).first;
    }
    Entry& e = it->second;
    const Clock::duration keep =
        e.address ? Clock::duration(kIceNameKeep) : Clock::duration(kIceNameFailureKeep);
    const bool fresh = e.answered && now - e.at < keep;
    if (!fresh && !e.in_flight && in_flight_ < kMaxIceLookups) start(host, e);
    return Known{e.answered, e.address};
  }

 private:
  // Names kept at most (they come from the configuration, so a handful in practice).
  static constexpr size_t kMaxNames = 64;

  struct Entry {
    bool answered = false;
    std::optional<std::string> address;
    Clock::time_point at{};
    bool in_flight = false;
  };

  void start(const std::string& host, Entry& e) {
    e.in_flight = true;
    ++in_flight_;
    try {
      std::thread([self = shared_from_this(), host] {
        std::optional<std::string> address;
        try {
          address = self->resolver_(host);
        } catch (...) {
        }
        self->answered(host, std::move(address));
      }).detach();
    } catch (const std::system_error&) {
      e.in_flight = false;  // no thread to be had now: the next connection tries again
      --in_flight_;
    }
  }

  void answered(const std::string& host, std::optional<std::string> address) {
    std::lock_guard lock(mu_);
    --in_flight_;
    auto it = entries_.find(host);
    if (it == entries_.end()) return;
    it->second = Entry{true, std::move(address), Clock::now(), false};
  }

  void forget_oldest() {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (!it->second.in_flight && (oldest == entries_.end() || it->second.at < oldest->second.at))
        oldest = it;
    if (oldest != entries_.end()) entries_.erase(oldest);
  }

  Resolver resolver_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  size_t in_flight_ = 0;
};

}  // namespace detail

namespace {

// The process's names, looked up with the system's resolver, shared by every Api without a
// resolver of its own (each session has its own Api; the answers outlive it). Never destroyed:
// a lookup thread may still hold it when the process ends.
const std::shared_ptr<detail::IceNames>& system_names() {
  static auto* names =
      new std::shared_ptr<detail::IceNames>(std::make_shared<detail::IceNames>(system_lookup));
  return *names;
}

}  // namespace

void set_log_handler(LogHandler handler, LogLevel max_level) {
  auto& s = log_state();
  {
    std::lock_guard l(s.mu);
    s.handler = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
  }
  s.max_level = max_level;
  apply_gst_threshold();
}

namespace detail {

void log(LogLevel level, std::string_view text) {
  emit(level, "webrtc", text);
}

void ensure_initialised() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // Before gst_init: removing the default printer now keeps gst_init from installing it, so not
    // even start-up lines reach stderr. g_log_set_writer_func may be called once per process only.
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(gst_log_function, nullptr, nullptr);
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      GErrorPtr err(raw);
      failure = std::string("GStreamer cannot be initialised: ") + (err ? err->message : "unknown reason");
      return;
    }
    gst_debug_remove_log_function(gst_debug_log_default);
    g_initialised = true;
    apply_gst_threshold();
    GstPtr<GstElementFactory> factory(gst_element_factory_find("webrtcbin"));
    if (!factory) {
      failure = "the GStreamer element webrtcbin is missing (gstreamer1.0-plugins-bad and gstreamer1.0-nice)";
    }
  });
  if (!failure.empty()) throw Error(failure);
}

}  // namespace detail

Api::Api(boost::asio::any_io_executor executor, ApiOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      names_(options_.resolver ? std::make_shared<detail::IceNames>(options_.resolver) : system_names()) {
  detail::ensure_initialised();
  if (options_.local_addresses.empty()) options_.local_addresses = host_ipv4_addresses();
}

Api::~Api() = default;

void prepare_for_exit() {
  static std::mutex mu;  // one call at a time
  std::lock_guard l(mu);
  if (!g_initialised.load()) return;
  // The limits first, so that no thread the task pools let go below ends on its way out: every
  // idle thread (any number, however long) waits for work until the process ends. Changing the
  // idle time also wakes the threads idle already, which then take both new limits.
  g_thread_pool_set_max_unused_threads(-1);
  g_thread_pool_set_max_idle_time(0);
  // The pipelines of closed connections are stopped first (each within detail::kStopLimit).
  // One left stuck keeps its streaming threads for good, and gst_task_cleanup_all would wait for
  // them for ever: then the tasks are not waited for.
  if (const unsigned left = detail::settle_teardowns(); left > 0) {
    detail::log(
        LogLevel::warn,
        std::to_string(left) + " pipeline(s) did not stop: GStreamer's tasks are not waited for at exit");
    return;
  }
  // Waits for the tasks of GStreamer's default task pool and of its element pool
  // (gst_element_call_async); their threads, GLib's shared ones, join the idle ones.
  gst_task_cleanup_all();
}

const std::vector<std::string>& Api::local_addresses() const {
  return options_.local_addresses;
}

void Api::look_up_ice_servers(const Configuration& config) {
  for (const auto& server : config.ice_servers)
    for (const auto& text : server.urls) {
      detail::IceUrl url;
      try {
        url = detail::parse_ice_url(text);
      } catch (const std::exception&) {
        continue;  // create_peer_connection reports it
      }
      if (!url.ipv6_literal && !is_ipv4_literal(url.host)) names_->lookup(url.host);
    }
}

boost::asio::awaitable<std::shared_ptr<PeerConnection>> Api::create_peer_connection(Configuration config) {
  std::vector<detail::ResolvedServer> servers;
  for (const auto& server : config.ice_servers) {
    for (const auto& text : server.urls) {
      detail::ResolvedServer r{detail::parse_ice_url(text), {}, server.username, server.credential};
      const std::string shown = url_without_query(r.url);
      if (r.url.ipv6_literal) {
        detail::log(LogLevel::debug, "ICE server skipped, it has an IPv6 address only: " + shown);
        continue;
      }
      if (is_ipv4_literal(r.url.host)) {
        r.address = r.url.host;
      } else {
        // Only what is known now: a lookup that hangs (DNS configured but not answering) would
        // otherwise hold every offer, and the caller's executor with it.
        detail::IceNames::Known known = names_->lookup(r.url.host);
        if (!known.answered) {
          detail::log(LogLevel::debug,
                      "ICE server skipped, its host name is still being looked up: " + shown);
          continue;
        }
        if (!known.address) {
          detail::log(LogLevel::warn, "ICE server skipped, its host does not resolve to IPv4: " + shown);
          continue;
        }
        r.address = *known.address;
      }
      servers.push_back(std::move(r));
    }
  }
  co_return detail::build_peer_connection(boost::asio::make_strand(executor_), options_.local_addresses,
                                          options_, servers, config.ice_transport_policy);
}

std::string_view to_string(SdpType type) {
  return type == SdpType::offer ? "offer" : "answer";
}

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::new_:
      return "new";
    case PeerConnectionState::connecting:
      return "connecting";
    case PeerConnectionState::connected:
      return "connected";
    case PeerConnectionState::disconnected:
      return "disconnected";
    case PeerConnectionState::failed:
      return "failed";
    case PeerConnectionState::closed:
      return "closed";
  }
  return "unknown";
}

}  // namespace rtc
