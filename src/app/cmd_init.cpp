// init and whoami.
#include "app/commands.hpp"
#include "app/context.hpp"
#include "appdata/paths.hpp"
#include "core/log.hpp"

namespace kv::app {

// Loading the context creates the data directories and identity when absent; saving the resolved
// configuration writes it out, so later commands find both on disk.
awaitable<void> cmd_init() {
  auto ctx = load_context();
  save_config(ctx.config);
  print("device_id = " + ctx.identity.device_id);
  print("data_dir  = " + data_dir().string());
  print("初始化完成");
  co_return;
}

awaitable<void> cmd_whoami() {
  auto ctx = load_context();
  print("device_id = " + ctx.identity.device_id);
  print("peer_id   = " + ctx.identity.peer_id.to_base58());
  co_return;
}

}  // namespace kv::app
