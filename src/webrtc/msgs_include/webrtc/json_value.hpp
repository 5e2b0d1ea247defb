// A generic JSON value, read whole from a text with the strict reader's syntax rules.
//
// The WebRTC messages need it twice: the tagged messages can name their tag anywhere in an object, so
// the object is read whole before its variant is known; and every signalling text is first looked at
// as a plain value to recognise the server's notices.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kv::webrtc {

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { null, boolean, number, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;             // Kind::boolean
  json::Number number{};            // Kind::number, as the reader classified it
  std::string string;               // Kind::string, unescaped
  std::vector<JsonValue> array;     // Kind::array
  std::vector<JsonMember> members;  // Kind::object, in text order, repeats kept

  // The value of the last member named `key` (a later repeat wins), or nullptr; objects only.
  const JsonValue* find(std::string_view key) const;
  // The serde-style description used in invalid-type messages ("string \"x\"", "map", "null", ...).
  std::string describe() const;
};

// One member of an object.
struct JsonMember {
  std::string key;
  JsonValue value;
};

// Reads one value of any kind at the reader's position. Arrays and objects spend the reader's depth
// budget like every other reader, so nesting beyond its limit fails with "recursion limit exceeded".
JsonValue scan_json_value(json::Reader& r);

}  // namespace kv::webrtc
