// config.json (appdata/config.hpp): parse_config accepts or gives nullopt; an accepted config, as
// save_config renders it, reads back to the same four values.
#include "appdata/config.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = kv::app::parse_config(fuzz::text(data, size));
  if (!config) return 0;
  const std::string rendered = kv::app::render_config(*config);
  auto again = kv::app::parse_config(rendered);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->device_id == config->device_id);
  FUZZ_CHECK(again->token == config->token);
  FUZZ_CHECK(again->expires_at == config->expires_at);
  FUZZ_CHECK(again->tracker == config->tracker);
  FUZZ_CHECK(kv::app::render_config(*again) == rendered);
  return 0;
}
