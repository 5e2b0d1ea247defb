/*
 * Decodes tagged-union JSON and converts and writes the value types their fields use. scan reads
 * an object or array, resolves the tag against the union's tag list through read_tag, and keeps
 * the other members or elements as JsonValue trees. The from_value overloads turn those trees into
 * field types, moving strings out of them, and the write_value overloads emit the matching JSON
 * text. field_error and scan's own checks throw DecodeError with zero line and column. scan's
 * handler places its own such errors at the reader's location.
 */
#include "webrtc/tagged.hpp"

#include <charconv>

namespace kv::webrtc::tagged {

namespace {

// The tag value: a JSON string naming one of the union's variants.
size_t read_tag(json::Reader& r, const Union& u) {
  // Only a JSON string can name a variant, and anything else fails before reading. The lookup is a
  // linear match against u.tags that returns the first equal index.
  if (r.peek_ws() != '"') r.invalid_type("variant identifier");
  std::string tag = r.read_string();
  for (size_t i = 0; i < u.tags.size(); ++i)
    if (u.tags[i] == tag) return i;
  // With tags join and offer and input "x", the message reads: unknown variant `x`, expected one
  // of `join`, `offer`.
  std::string msg = "unknown variant `" + tag + "`, expected one of ";
  for (size_t i = 0; i < u.tags.size(); ++i) {
    if (i) msg += ", ";
    msg += '`';
    msg += u.tags[i];
    msg += '`';
  }
  r.fail(std::move(msg));
}

[[noreturn]] void invalid_type(const JsonValue& v, std::string_view expected) {
  field_error("invalid type: " + v.describe() + ", expected " + std::string(expected));
}

[[noreturn]] void invalid_value(const JsonValue& v, std::string_view expected) {
  field_error("invalid value: " + v.describe() + ", expected " + std::string(expected));
}

// Integers only, without fraction or exponent ("-0" is the float -0.0 and refused as one).
uint64_t unsigned_value(const JsonValue& v, uint64_t max, std::string_view expected) {
  // A u64 within max is returned. A u64 above max, such as 70000 for u16, is an invalid value, and
  // so is any i64. An f64 such as 1.5 breaks out to the invalid-type error.
  if (v.kind != JsonValue::Kind::number) invalid_type(v, expected);
  switch (v.number.kind) {
    case json::Number::Kind::u64:
      if (v.number.u > max) invalid_value(v, expected);
      return v.number.u;
    case json::Number::Kind::i64:
      // invalid_value never returns, so this case cannot fall into the f64 case.
      invalid_value(v, expected);
    case json::Number::Kind::f64:
      break;
  }
  invalid_type(v, expected);
}

}  // namespace

void field_error(std::string message) {
  // Thrown with zero line and column. scan rethrows errors whose has_position holds and
  // repositions the rest.
  throw json::DecodeError(std::move(message), 0, 0);
}

Body scan(json::Reader& r, const Union& u) {
  Body body;
  const int c = r.peek_ws();
  // Both forms are accepted: an object with the tag under u.tag_key anywhere among its members, or
  // an array whose first element is the tag and whose remaining elements are kept by position.
  if (c != '{' && c != '[') r.invalid_type(u.expected);
  const bool object = c == '{';
  body.array_form = !object;
  // enter and leave bracket the container's contents, but leave is reached only when scanning
  // succeeds.
  r.enter();
  r.eat();
  try {
    bool first = true;
    if (object) {
      bool have_tag = false;
      std::string key;
      while (r.next_key(first, key)) {
        if (key == u.tag_key) {
          // A second tag key is refused even if it names the same variant.
          if (have_tag) throw json::DecodeError("duplicate field `" + key + "`", 0, 0);
          r.object_colon();
          body.variant = read_tag(r, u);
          have_tag = true;
          continue;
        }
        r.object_colon();
        JsonValue value = scan_json_value(r);
        // Non-tag members keep their input order, and repeated keys are not merged at this stage.
        body.members.push_back(JsonMember{std::move(key), std::move(value)});
      }
      if (!have_tag) throw json::DecodeError("missing field `" + std::string(u.tag_key) + "`", 0, 0);
    } else {
      // An empty array has no tag, so it reports the tag key as a missing field.
      if (!r.next_element(first))
        throw json::DecodeError("missing field `" + std::string(u.tag_key) + "`", 0, 0);
      body.variant = read_tag(r, u);
      while (r.next_element(first)) body.elements.push_back(scan_json_value(r));
    }
  } catch (const json::DecodeError& e) {
    // Errors that already report a position pass through unchanged.
    if (e.has_position()) throw;
    // An error found by the union itself (a missing or repeated tag) is placed where the reader
    // stands once it has tried to close the container, as the generic reader does.
    try {
      object ? r.end_map() : r.end_seq();
    } catch (const json::DecodeError&) {
    }
    throw r.fix_position(e);
  }
  r.leave();
  object ? r.end_map() : r.end_seq();
  return body;
}

void from_value(JsonValue& v, std::string& out) {
  // The string is moved out, so v no longer holds the text after conversion.
  if (v.kind != JsonValue::Kind::string) invalid_type(v, "a string");
  out = std::move(v.string);
}

void from_value(JsonValue& v, bool& out) {
  if (v.kind != JsonValue::Kind::boolean) invalid_type(v, "a boolean");
  out = v.boolean;
}

void from_value(JsonValue& v, uint64_t& out) {
  out = unsigned_value(v, UINT64_MAX, "u64");
}

void from_value(JsonValue& v, uint16_t& out) {
  // The cast cannot truncate because unsigned_value has already rejected anything above
  // UINT16_MAX.
  out = static_cast<uint16_t>(unsigned_value(v, UINT16_MAX, "u16"));
}

void from_value(JsonValue& v, std::vector<uint64_t>& out) {
  if (v.kind != JsonValue::Kind::array) invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.array.size());
  for (auto& e : v.array) out.push_back(unsigned_value(e, UINT64_MAX, "u64"));
}

void from_value(JsonValue& v, ReleaseMap& out) {
  if (v.kind != JsonValue::Kind::object) invalid_type(v, "a map");
  out.clear();
  for (auto& [key, value] : v.members) {
    std::vector<uint64_t> list;
    from_value(value, list);
    // insert_or_assign lets a repeated key replace the earlier list, so the last occurrence wins.
    out.insert_or_assign(std::move(key), std::move(list));
  }
}

void write_value(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of UINT64_MAX, so to_chars always has room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void write_value(std::string& out, const std::vector<uint64_t>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    write_value(out, v[i]);
  }
  out += ']';
}

void write_value(std::string& out, const ReleaseMap& v) {
  out += '{';
  bool first = true;
  for (const auto& [release, list] : v) {
    if (!first) out += ',';
    first = false;
    // Keys go through write_string, and pairs follow the map's iteration order, for example
    // {"a":[1,2]}.
    json::write_string(out, release);
    out += ':';
    write_value(out, list);
  }
  out += '}';
}

}  // namespace kv::webrtc::tagged
