// Commands whose subsystem this build does not contain yet: they parse fully and then end with a
// clear error naming the missing capability.
#include "app/commands.hpp"
#include "core/error.hpp"

namespace kv::app {

#ifndef KV_HAVE_DOWNLOAD
awaitable<void> cmd_download(std::string, bool) {
  throw Error("download: the download engine is not available in this build");
  co_return;
}
awaitable<void> cmd_serve() {
  throw Error("serve: the P2P chunk node is not available in this build");
  co_return;
}
#endif

#ifndef KV_HAVE_WEBRTC
awaitable<void> cmd_webrtc(std::string, std::string, std::string) {
  throw Error("webrtc: the WebRTC helper is not available in this build");
  co_return;
}
#endif

#ifndef KV_HAVE_TRACKER
awaitable<void> cmd_login(std::string) {
  throw Error("login: the tracker client is not available in this build");
  co_return;
}
awaitable<void> cmd_apps() {
  throw Error("apps: the tracker client is not available in this build");
  co_return;
}
awaitable<void> cmd_version(std::string) {
  throw Error("version: the tracker client is not available in this build");
  co_return;
}
#endif

#ifndef KV_HAVE_TASKS
awaitable<void> cmd_tasks(int64_t) {
  throw Error("tasks: the local state store is not available in this build");
  co_return;
}
#endif

}  // namespace kv::app
