// config.json: the device's configuration as the store gave it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::app {

// config.json: what the device learned from the store.
struct Config {
  std::string device_id;                  // always the identity's device id after load_config
  std::optional<std::string> token;       // access token from the invite redemption
  std::optional<std::string> expires_at;  // the token's expiry as the tracker wrote it (never interpreted)
  std::optional<std::string> tracker;     // tracker base URL; always present after load_config
};

// The built-in store endpoint, used when neither config.json nor KEVANTOR_TRACKER names a tracker.
inline constexpr std::string_view kDefaultTracker = "https://store.kevantor.com";

// Reads config.json (strict decoding; content that does not decode counts as absent, silently).
Config load_config(const std::string& device_id);
// Writes config.json whole, pretty-printed, owner-only permissions.
void save_config(const Config& config);
// The decoding rules of config.json; nullopt when it does not decode.
std::optional<Config> parse_config(std::string_view text);
// The exact bytes save_config writes.
std::string render_config(const Config& config);

}  // namespace kv::app
