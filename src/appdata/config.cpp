// config.json: reading, resolving and writing.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "appdata/config.hpp"
#include "appdata/paths.hpp"
#include "appdata/secret_file.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

// This lets json::decode<Config> read the object form by these four member names, with the
// optional ones allowed to be left out.
template <>
struct kv::json::Record<kv::app::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      field("device_id", &kv::app::Config::device_id), field("token", &kv::app::Config::token),
      field("expires_at", &kv::app::Config::expires_at), field("tracker", &kv::app::Config::tracker));
};

namespace kv::app {

std::optional<Config> parse_config(std::string_view text) {
  // The object form may leave optional members out; the array form must hold all four.
  try {
    json::Reader probe(text);
    // The probe is used only to see the first non-blank character; the array form is then read by
    // a second reader over the same text.
    if (probe.peek_ws() == '[') {
      json::Reader r(text);
      r.peek_ws();
      r.enter();
      r.eat();
      Config c;
      bool first = true;
      // Elements are taken in the fixed order device_id, token, expires_at, tracker, so a
      // three-element array returns nullopt at the fourth.
      if (!r.next_element(first)) return std::nullopt;
      json::Codec<std::string>::read(r, c.device_id);
      std::optional<std::string>* rest[] = {&c.token, &c.expires_at, &c.tracker};
      for (auto* field : rest) {
        if (!r.next_element(first)) return std::nullopt;
        json::Codec<std::optional<std::string>>::read(r, *field);
      }
      r.leave();
      r.end_seq();
      r.finish();
      return c;
    }
    return json::decode<Config>(text);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

// Keys come out in a fixed order, and an absent optional is written as null rather than left out,
// so the object form parses back the same.
std::string render_config(const Config& c) {
  auto value = [](const std::optional<std::string>& v) {
    std::string out;
    if (v)
      json::write_string(out, *v);
    else
      out = "null";
    return out;
  };
  std::string out = "{\n  \"device_id\": ";
  json::write_string(out, c.device_id);
  out += ",\n  \"token\": " + value(c.token);
  out += ",\n  \"expires_at\": " + value(c.expires_at);
  out += ",\n  \"tracker\": " + value(c.tracker);
  out += "\n}";
  return out;
}

Config load_config(const std::string& device_id) {
  Config c;
  auto path = config_path();
  // When the file is absent or its metadata cannot be read, the result starts from an empty
  // Config.
  if (metadata_readable(path)) {
    std::string text = read_whole_file(path);  // throws the file-system error, no context
    if (!text::is_utf8(text)) throw Error("stream did not contain valid UTF-8");
    // Undecodable content silently leaves token and expires_at absent; only text that is not UTF-8
    // throws.
    if (auto parsed = parse_config(text)) c = std::move(*parsed);
  }
  // The caller's id always replaces whatever the file held.
  c.device_id = device_id;
  // The tracker is resolved in this order: the file, then the environment if it is valid UTF-8,
  // then the built-in default.
  if (!c.tracker) {
    const char* env = std::getenv("KEVANTOR_TRACKER");
    if (env && text::is_utf8(env))
      c.tracker = std::string(env);
    else
      c.tracker = std::string(kDefaultTracker);
  }
  return c;
}

// The config is written exactly as given; no resolution is applied here.
void save_config(const Config& config) {
  write_secret_file(config_path(), render_config(config));
}

}  // namespace kv::app
