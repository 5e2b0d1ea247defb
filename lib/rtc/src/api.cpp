// Process-wide GStreamer set-up, log redirection, and the Api object.
#include "core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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
    : executor_(std::move(executor)), options_(std::move(options)) {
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

boost::asio::awaitable<std::shared_ptr<PeerConnection>> Api::create_peer_connection(Configuration config) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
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
        // Bounded: a resolver that cannot reach a DNS server would otherwise hold the caller for
        // the system's full retry time.
        asio::ip::tcp::resolver resolver(ex);
        asio::steady_timer timer(ex, std::chrono::seconds(3));
        auto result =
            co_await (resolver.async_resolve(asio::ip::tcp::v4(), r.url.host, std::to_string(r.url.port),
                                             asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (result.index() == 0) {
          auto& [ec, results] = std::get<0>(result);
          if (!ec && !results.empty()) r.address = results.begin()->endpoint().address().to_string();
        }
        if (r.address.empty()) {
          detail::log(LogLevel::warn, "ICE server skipped, its host does not resolve to IPv4: " + shown);
          continue;
        }
      }
      servers.push_back(std::move(r));
    }
  }
  co_return detail::build_peer_connection(asio::make_strand(executor_), options_.local_addresses, options_,
                                          servers, config.ice_transport_policy);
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
