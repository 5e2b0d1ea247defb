/*
 * Loads each command's context: data directories first, then the identity, whose device id the
 * configuration load takes.
 */
#include "app/context.hpp"

#include "appdata/paths.hpp"

namespace kv::app {

AppContext load_context() {
  ensure_data_dirs();
  auto identity = load_or_create_identity();
  auto config = load_config(identity.device_id);
  return AppContext{std::move(identity), std::move(config)};
}

}  // namespace kv::app
