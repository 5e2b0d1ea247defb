// Internally tagged message unions over JSON: the machinery behind Signal and DataMsg.
//
// A message is a JSON object whose tag key ("type", "t") names the variant and whose other keys are
// the variant's fields, or the array form [tag, field, field, ...] in declaration order. Because the
// tag may stand anywhere in the object, the whole text is scanned first (syntax, depth, the tag
// itself; these errors carry the position where scanning stopped) and the variant's fields are then
// matched against the buffered members (these errors carry no position).
//
// Each variant struct gets a Variant<T> specialisation with its tag, its qualified name and its field
// list; readers and writers follow that declaration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "webrtc/json_value.hpp"
#include "webrtc/releases.hpp"

namespace kv::webrtc::tagged {

// What a received message may leave out.
enum class Absent : uint8_t {
  required,   // missing: "missing field `k`"; short array form: "invalid length"
  none,       // std::optional: missing from an object reads as nullopt; must stand in the array form
  defaulted,  // missing from an object, or off the end of the array form: the member's default value
};
// What the writer leaves out.
enum class Emit : uint8_t { always, unless_empty };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Absent absent;
  Emit emit;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Absent::required, Emit::always};
}
template <class C, class M>
constexpr Field<C, M> nullable(std::string_view key, M C::*member) {
  return {key, member, Absent::none, Emit::always};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member, Emit emit = Emit::always) {
  return {key, member, Absent::defaulted, emit};
}

// Specialise: `tag`, `name` ("Signal::Ice"), `fields` (a tuple of Field).
template <class T>
struct Variant;

// One union: its tag key, the text of its invalid-type message and its tags in declaration order.
struct Union {
  std::string_view tag_key;
  std::string_view expected;  // "internally tagged enum Signal"
  std::span<const std::string_view> tags;
};

using Members = std::vector<JsonMember>;

// The scanned text: the variant's index and the fields as given (object members without the tag, or
// the array elements after the tag).
struct Body {
  size_t variant = 0;
  bool array_form = false;
  Members members;
  std::vector<JsonValue> elements;
};

// Scans one tagged value at the reader's position (not the rest of the text). Throws DecodeError
// with a position.
Body scan(json::Reader& r, const Union& u);

// A field error: a DecodeError without a position.
[[noreturn]] void field_error(std::string message);

// Field values from buffered JSON (strings are moved out).
void from_value(JsonValue& v, std::string& out);
void from_value(JsonValue& v, bool& out);
void from_value(JsonValue& v, uint64_t& out);
void from_value(JsonValue& v, uint16_t& out);
void from_value(JsonValue& v, std::vector<uint64_t>& out);
void from_value(JsonValue& v, ReleaseMap& out);  // a repeated release id: the later list wins
template <class T>
void from_value(JsonValue& v, std::optional<T>& out) {
  if (v.kind == JsonValue::Kind::null) {
    out.reset();
    return;
  }
  T inner{};
  from_value(v, inner);
  out = std::move(inner);
}

// Compact JSON of field values.
inline void write_value(std::string& out, const std::string& v) {
  json::write_string(out, v);
}
inline void write_value(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void write_value(std::string& out, uint64_t v);
inline void write_value(std::string& out, uint16_t v) {
  write_value(out, uint64_t{v});
}
void write_value(std::string& out, const std::vector<uint64_t>& v);
void write_value(std::string& out, const ReleaseMap& v);  // in the map's iteration order
template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  if (v)
    write_value(out, *v);
  else
    out += "null";
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Variant<T>::fields)>>;
}

// "struct variant Signal::Ice with 6 elements"
template <class T>
std::string struct_expected() {
  constexpr size_t n = field_count<T>();
  return "struct variant " + std::string(Variant<T>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

template <class T, size_t... I>
T read_object(Members& members, std::index_sequence<I...>) {
  constexpr auto& fields = Variant<T>::fields;
  T out{};
  bool seen[sizeof...(I)] = {};
  for (auto& member : members) {
    const std::string& key = member.key;
    JsonValue& value = member.value;
    bool matched = false;
    (
        [&] {
          const auto& f = std::get<I>(fields);
          if (matched || f.key != key) return;
          matched = true;
          if (seen[I]) field_error("duplicate field `" + key + "`");
          seen[I] = true;
          from_value(value, out.*(f.member));
        }(),
        ...);
  }
  // Declaration order: the first missing required field is the one reported.
  (
      [&] {
        const auto& f = std::get<I>(fields);
        if (!seen[I] && f.absent == Absent::required)
          field_error("missing field `" + std::string(f.key) + "`");
      }(),
      ...);
  return out;
}

template <class T, size_t... I>
T read_array(std::vector<JsonValue>& elements, std::index_sequence<I...>) {
  constexpr auto& fields = Variant<T>::fields;
  T out{};
  size_t next = 0;
  (
      [&] {
        const auto& f = std::get<I>(fields);
        if (next < elements.size()) {
          from_value(elements[next++], out.*(f.member));
          return;
        }
        // The reported length is the position of the first field that has no value.
        if (f.absent != Absent::defaulted)
          field_error("invalid length " + std::to_string(I) + ", expected " + struct_expected<T>());
      }(),
      ...);
  if (next < elements.size()) {
    constexpr size_t n = sizeof...(I);
    field_error("invalid length " + std::to_string(elements.size()) + ", expected " + std::to_string(n) +
                (n == 1 ? " element in sequence" : " elements in sequence"));
  }
  return out;
}

template <class T>
T read_variant(Body& body) {
  constexpr auto idx = std::make_index_sequence<field_count<T>()>{};
  return body.array_form ? read_array<T>(body.elements, idx) : read_object<T>(body.members, idx);
}

template <class V>
struct Tags;
template <class... T>
struct Tags<std::variant<T...>> {
  static constexpr std::array<std::string_view, sizeof...(T)> value{Variant<T>::tag...};
};

template <class V, size_t... I>
V build(Body& body, std::index_sequence<I...>) {
  std::optional<V> out;
  (
      [&] {
        if (body.variant == I)
          out.emplace(std::in_place_index<I>, read_variant<std::variant_alternative_t<I, V>>(body));
      }(),
      ...);
  return std::move(*out);
}

// The whole text as one message of the union V (a std::variant of Variant-described structs): the
// value, its fields, then nothing but whitespace.
template <class V>
V decode(std::string_view text, std::string_view tag_key, std::string_view expected) {
  json::Reader r(text);
  Body body = scan(r, Union{tag_key, expected, Tags<V>::value});
  V v = build<V>(body, std::make_index_sequence<std::variant_size_v<V>>{});
  r.finish();
  return v;
}

template <class M>
bool is_empty_value(const M& m) {
  if constexpr (std::is_same_v<M, std::string>)
    return m.empty();
  else
    return false;
}

template <class T, size_t... I>
void write_fields(std::string& out, const T& v, std::index_sequence<I...>) {
  constexpr auto& fields = Variant<T>::fields;
  (
      [&] {
        const auto& f = std::get<I>(fields);
        const auto& m = v.*(f.member);
        if (f.emit == Emit::unless_empty && is_empty_value(m)) return;
        out += ',';
        json::write_string(out, f.key);
        out += ':';
        write_value(out, m);
      }(),
      ...);
}

// Compact text: the tag first, then the fields in declaration order.
template <class T>
void write_variant(std::string& out, std::string_view tag_key, const T& v) {
  out += '{';
  json::write_string(out, tag_key);
  out += ':';
  json::write_string(out, Variant<T>::tag);
  write_fields(out, v, std::make_index_sequence<field_count<T>()>{});
  out += '}';
}

}  // namespace kv::webrtc::tagged
