// The three commands that only talk to the tracker: login (redeem an invite code and keep the
// token), apps (list the store) and version (an app's current version).
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "appdata/paths.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tracker/tracker.hpp"

namespace kv::app {

awaitable<void> cmd_login(std::string code) {
  AppContext ctx = load_context();
  const tracker::HttpClient http = tracker::build_http_client();
  const tracker::TrackerClient tc{ctx.config, http};

  bool healthy = false;
  try {
    healthy = co_await tracker::check_health(tc);
  } catch (const std::exception&) {
    healthy = false;
  }
  if (!healthy)
    log::warn(log::kApp, fmt::format("tracker 健康检查未通过（{}），仍尝试兑换",
                                     tracker::tracker_or_default(ctx.config)));

  tracker::RedeemResp resp = co_await tracker::redeem_invite(tc, std::move(code));
  if (resp.device_id != ctx.identity.device_id) throw Error("兑换返回的 device_id 与本机不符");

  ctx.config.token = std::move(resp.token);
  ctx.config.expires_at = std::move(resp.expires_at);
  save_config(ctx.config);

  print(fmt::format("兑换成功，token 已存本地（{}）", config_path().string()));
  print(fmt::format("绑定设备 = {}", ctx.identity.device_id));
}

awaitable<void> cmd_apps() {
  AppContext ctx = load_context();
  const tracker::HttpClient http = tracker::build_http_client();
  const tracker::TrackerClient tc{ctx.config, http};

  std::vector<tracker::AppEntry> apps = co_await tracker::list_apps(tc);
  if (apps.empty()) {
    print("商店暂无软件");
    co_return;
  }
  // Each text is escaped before it is padded, so a column holding an escaped control character
  // is padded to the width it is shown with.
  const auto column = [](const std::string& s, size_t width) {
    return text::pad_right(log::escape_controls(s), width);
  };
  for (const auto& a : apps)
    print(column(a.id, 24) + " " + column(a.name, 28) + " v" + column(a.version, 12) +
          " release=" + column(a.release_id, 20) + " signed=" + (a.signed_ ? "true" : "false"));
}

awaitable<void> cmd_version(std::string app) {
  AppContext ctx = load_context();
  const tracker::HttpClient http = tracker::build_http_client();
  const tracker::TrackerClient tc{ctx.config, http};

  tracker::VersionResp resp = co_await tracker::query_version(tc, std::move(app));
  print(resp.current);
}

}  // namespace kv::app
