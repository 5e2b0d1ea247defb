// What a command loads before it runs: the device identity and the resolved configuration.
#pragma once

#include "appdata/config.hpp"
#include "appdata/identity.hpp"

namespace kv::app {

struct AppContext {
  DeviceIdentity identity;
  Config config;
};

// ensure_data_dirs, load_or_create_identity, load_config: the first failure ends it unchanged.
AppContext load_context();

}  // namespace kv::app
