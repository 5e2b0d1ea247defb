// The webrtc command: keeps a signalling session to the room and starts a new one whenever a
// session ends, with a growing pause, until Ctrl-C.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "appdata/chunk_cache.hpp"
#include "appdata/download_temp.hpp"
#include "appdata/paths.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "rtc/webrtc.hpp"
#include "webrtc/session.hpp"

namespace kv::app {

namespace asio = boost::asio;

namespace {

// Only ASCII letters, digits, "-" and "_" survive: the suffix becomes part of the name under which
// the device signals, and the server and pages use that name in URLs and room lists.
std::string sanitize_helper_suffix(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out += c;
  return out;
}

// The name the device joins the room under: the device id, with "-" and the sanitised
// KEVANTOR_HELPER_SUFFIX when that is not empty. A value that is not valid UTF-8 counts as unset as
// a whole; keeping its ASCII bytes would name the device after a text nobody set.
std::string helper_id_for(const std::string& device_id) {
  const char* env = std::getenv("KEVANTOR_HELPER_SUFFIX");
  const std::string_view raw = env ? std::string_view(env) : std::string_view();
  const std::string suffix = text::is_utf8(raw) ? sanitize_helper_suffix(raw) : "";
  return suffix.empty() ? device_id : fmt::format("{}-{}", device_id, suffix);
}

// Sets the flag when `signals` (SIGINT, registered by the caller) fires, or at once when there is
// none (the signal could not be registered).
awaitable<void> ctrl_c_watcher(std::unique_ptr<asio::signal_set> signals,
                               std::shared_ptr<std::atomic<bool>> stop_flag) {
  if (signals) {
    auto [wait_ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)wait_ec;
    (void)sig;
  }
  stop_flag->store(true);
}

// GStreamer's, GLib's and the WebRTC layer's own lines, as events of their targets.
void route_rtc_logs() {
  rtc::set_log_handler([](rtc::LogLevel level, std::string_view target, std::string_view text) {
    log::Level l = log::Level::trace;
    switch (level) {
      case rtc::LogLevel::error:
        l = log::Level::error;
        break;
      case rtc::LogLevel::warn:
        l = log::Level::warn;
        break;
      case rtc::LogLevel::info:
        l = log::Level::info;
        break;
      case rtc::LogLevel::debug:
        l = log::Level::debug;
        break;
      case rtc::LogLevel::trace:
        l = log::Level::trace;
        break;
    }
    log::event(l, target, text);
  });
}

}  // namespace

awaitable<void> cmd_webrtc(rt::Executors ex, std::string signal, std::string room, std::string role) {
  webrtc::check_signal_url(signal);
  auto ctx = load_context();
  const std::string helper_id = helper_id_for(ctx.identity.device_id);
  // Ctrl-C is taken over before the first line shows: one pressed at any time after it stops the
  // helper the ordinary way, not by the signal's default action.
  auto signals = std::make_unique<asio::signal_set>(ex.workers);
  boost::system::error_code sec;
  signals->add(SIGINT, sec);
  if (sec) signals.reset();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex.workers, ctrl_c_watcher(std::move(signals), stop_flag), asio::detached);

  print(fmt::format("WebRTC helper: device_id={} room={} role={}", helper_id, room, role));
  print(fmt::format("信令: {}", signal));
  route_rtc_logs();

  const webrtc::HandlerEnv env{ex, ChunkCache(cache_dir()), downloads_dir(), stop_flag};
  // Write-backs cut short by a kill (a previous helper's, say) leave chunk-sized temporaries in the
  // cache that nothing else would take before gc; those whose writer is gone go now, before this
  // helper writes any of its own.
  const auto sweep = [cache = env.cache] { remove_stale_cache_temps(cache); };
  co_await rt::spawn_blocking(ex.blocking, sweep);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  uint64_t attempt = 0;
  for (;;) {
    if (stop_flag->load()) break;
    ++attempt;
    std::optional<Error> failure;
    try {
      co_await webrtc::run_signal_session(signal, room, helper_id, role, stop_flag, env);
    } catch (...) {
      failure = to_error(std::current_exception());
    }
    if (failure)
      log::warn(log::kApp, "helper 连接异常", {{"e", failure->message()}});
    else
      log::info(log::kApp, "helper 会话结束");
    if (stop_flag->load()) break;
    const uint64_t backoff = attempt >= 10 ? 30 : 3 * attempt;
    log::info(log::kApp, "信令断开，重连中",
              {{"backoff", std::to_string(backoff)}, {"attempt", std::to_string(attempt)}});
    // Not cut short by Ctrl-C: the flag is looked at again when the loop comes round.
    pause.expires_after(std::chrono::seconds(backoff));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The last session is over and took its connections with it (no pipeline is left): GStreamer's
  // pool threads are settled now, so that none of them ends while the process exits. A data
  // channel a task of the session may still hold belongs to a closed connection and no longer
  // reaches GStreamer.
  // A page download abandoned at the session's end goes on to the end of the step it was in (a
  // cancelled one soon ends): it must not be at work while the process exits. Bounded, so that a
  // step that takes long does not hold Ctrl-C.
  const auto settle_downloads = [] { webrtc::wait_for_page_downloads(std::chrono::seconds(1)); };
  co_await rt::spawn_blocking(ex.blocking, settle_downloads);
  const auto settle_threads = [] { rtc::prepare_for_exit(); };
  co_await rt::spawn_blocking(ex.blocking, settle_threads);
  print("helper 已退出");
}

}  // namespace kv::app
