/*
 * Builds a generic tree from JSON text. scan_json_value reads one value from a json::Reader,
 * recursing into arrays and objects and keeping object members in text order, duplicate keys
 * included. find looks a key up in that list, and describe names a value for messages.
 */
#include "webrtc/json_value.hpp"

namespace kv::webrtc {

// Walks the members from the back, so a duplicated key yields its last value: {"a":1,"a":2} gives
// 2.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

std::string JsonValue::describe() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return json::describe(number);
    case Kind::string:
      return json::describe_string(string);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return {};
}

JsonValue scan_json_value(json::Reader& r) {
  JsonValue v;
  int c = r.peek_ws();
  switch (c) {
    case -1:
      r.fail_peek("EOF while parsing a value");
    // null sets nothing, so v keeps its default-constructed kind and fields.
    case 'n':
      r.eat();
      r.expect_ident("ull");
      break;
    case 't':
      r.eat();
      r.expect_ident("rue");
      v.kind = JsonValue::Kind::boolean;
      v.boolean = true;
      break;
    case 'f':
      r.eat();
      r.expect_ident("alse");
      v.kind = JsonValue::Kind::boolean;
      // Only the true branch assigns v.boolean; false relies on the value v was constructed with.
      break;
    case '"':
      v.kind = JsonValue::Kind::string;
      v.string = r.read_string();
      break;
    case '[': {
      v.kind = JsonValue::Kind::array;
      r.enter();
      r.eat();
      bool first = true;
      while (r.next_element(first)) v.array.push_back(scan_json_value(r));
      r.leave();
      r.end_seq();
      break;
    }
    case '{': {
      v.kind = JsonValue::Kind::object;
      r.enter();
      r.eat();
      bool first = true;
      std::string key;
      while (r.next_key(first, key)) {
        r.object_colon();
        JsonValue member = scan_json_value(r);
        // key is moved out here; next_key fills it again on the following round.
        v.members.push_back(JsonMember{std::move(key), std::move(member)});
      }
      r.leave();
      r.end_map();
      break;
    }
    default:
      // Only '-' or a digit may start a number; read_number reads the rest.
      if (c == '-' || (c >= '0' && c <= '9')) {
        v.kind = JsonValue::Kind::number;
        v.number = r.read_number();
      } else {
        r.fail_peek("expected value");
      }
  }
  return v;
}

}  // namespace kv::webrtc
