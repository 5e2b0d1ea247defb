// Strict JSON records: a record's fields are declared once, and a generic reader and writer follow
// that declaration.
//
// Reading follows the conventions of the serde_json family of readers, whose behaviour the tracker,
// peers and web pages already expect: keys in any order, unknown keys skipped with any well-formed
// value, duplicate declared keys refused, the first missing field in declaration order reported, the
// array form of a record accepted, u64 exactly 0..2^64-1 without fraction or exponent ("-0" as 0), a
// depth budget of 128, and messages such as "missing field `x` at line L column C".
//
// Declaring a record:
//
//   struct ChunkMeta { uint64_t index; uint64_t size; std::string sha256; };
//   template <> struct kv::json::Record<ChunkMeta> {
//     static constexpr std::string_view name = "ChunkMeta";
//     static constexpr auto fields = std::make_tuple(
//         field("index", &ChunkMeta::index), field("size", &ChunkMeta::size),
//         field("sha256", &ChunkMeta::sha256));
//   };
//
// Field presence: a plain field is required; a std::optional field reads absent or null as nullopt
// (and may be left off the end of the array form); field_default(...) reads an absent key as the
// member's default value (null is still refused) and may be left off the end of the array form.
// Writers emit every field in declaration order (optional ones as null) unless declared with
// field_skip_none (left out when nullopt) or field_skip_if(..., pred).
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kv::json {

// A decoding failure: the reader's message and, when known, the position where it stopped.
// what() is "{message} at line {line} column {column}", or the message alone when line is 0.
class DecodeError : public std::exception {
 public:
  DecodeError(std::string message, size_t line, size_t column);
  const std::string& message() const noexcept { return message_; }
  size_t line() const noexcept { return line_; }
  size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }
  const char* what() const noexcept override { return text_.c_str(); }
  // The same error at a position (used where an error raised without one is placed).
  DecodeError at(size_t line, size_t column) const { return DecodeError(message_, line, column); }

 private:
  std::string message_;
  size_t line_, column_;
  std::string text_;
};

// A number as read from the text: an unsigned or negative integer, or a floating-point value
// (fraction, exponent, or an integer beyond the 64-bit ranges).
struct Number {
  enum class Kind { u64, i64, f64 } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// The serde-style description of a value that was found where another was expected
// ("string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map").
std::string describe(const Number& n);
std::string describe_string(std::string_view s);

// A strict, position-tracking reader over a whole input. Errors are thrown as DecodeError.
//
// Position rules: error() places an error after the last byte consumed, peek_error() one byte
// further (on the byte that was looked at); columns count bytes within the line.
class Reader {
 public:
  explicit Reader(std::string_view input, int depth = 128) : in_(input), remaining_depth_(depth) {}

  // Skips whitespace; the next byte without consuming it, or -1 at the end.
  int peek_ws();
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void eat() { ++pos_; }
  size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }

  [[noreturn]] void fail(std::string message) const;       // at error() position
  [[noreturn]] void fail_peek(std::string message) const;  // at peek_error() position
  DecodeError error(std::string message) const;
  DecodeError peek_error(std::string message) const;
  // Gives an error raised without a position the current error() position.
  DecodeError fix_position(const DecodeError& e) const;

  // After peek_ws() saw '"': consumes the string and returns it unescaped.
  std::string read_string();
  // After peek_ws() saw '-' or a digit: consumes the number.
  Number read_number();
  // Consumes the rest of an identifier ("ull", "rue", "alse") or fails with "expected ident".
  void expect_ident(std::string_view rest);
  // Reads the value ahead and fails with "invalid type: {found}, expected {expected}"; strings and
  // scalars are consumed first (their end is the position), arrays and objects are not.
  [[noreturn]] void invalid_type(std::string_view expected);
  // Skips one well-formed value of any kind without spending depth.
  void skip_value();
  // Depth budget: enter() before consuming '[' or '{' that a reader descends into.
  void enter();
  void leave() { ++remaining_depth_; }

  // Array and object punctuation, serde_json style.
  // next_element: true when another element follows (its first byte is ahead, whitespace skipped).
  bool next_element(bool& first);
  void end_seq();
  // next_key: true when a key follows; reads it into `key`.
  bool next_key(bool& first, std::string& key);
  void object_colon();
  void end_map();
  // After the top-level value: only whitespace may follow ("trailing characters").
  void finish();

 private:
  std::pair<size_t, size_t> position_of(size_t index) const;
  void skip_string();
  std::string_view in_;
  size_t pos_ = 0;
  int remaining_depth_;
};

// ----- declarations ----------------------------------------------------------------------------

enum class Presence { required, optional, defaulted };
enum class WriteRule { always, skip_none, skip_if };

template <class C, class M, class Pred = std::nullptr_t>
struct FieldDesc {
  std::string_view key;
  M C::*member;
  Presence presence;
  WriteRule write_rule;
  Pred pred;  // for skip_if: bool(const M&) -> true means "leave out"
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view key, M C::*member) {
  return {key, member, is_optional<M>::value ? Presence::optional : Presence::required, WriteRule::always,
          nullptr};
}
template <class C, class M>
constexpr FieldDesc<C, M> field_default(std::string_view key, M C::*member) {
  return {key, member, Presence::defaulted, WriteRule::always, nullptr};
}
template <class C, class M>
constexpr FieldDesc<C, M> field_skip_none(std::string_view key, M C::*member) {
  return {key, member, is_optional<M>::value ? Presence::optional : Presence::required, WriteRule::skip_none,
          nullptr};
}
template <class C, class M, class Pred>
constexpr FieldDesc<C, M, Pred> field_skip_if(std::string_view key, M C::*member, Pred pred,
                                              Presence presence = Presence::defaulted) {
  return {key, member, presence, WriteRule::skip_if, pred};
}

// Specialise with `name` and `fields` for every record.
template <class T>
struct Record;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

// Compact writing of a JSON string with the system's escaping rules.
void write_string(std::string& out, std::string_view s);

// Codec<T>: read(Reader&, T&) and write(std::string&, const T&), plus `expected` (the description
// used in invalid-type messages). Specialised for the value kinds records use; records get theirs
// from their declaration.
template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static void read(Reader& r, std::string& out);
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static void read(Reader& r, bool& out);
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// Unsigned integers: u64 full range; smaller widths refuse larger values as invalid values.
void read_unsigned(Reader& r, uint64_t& out, uint64_t max, std::string_view expected);
void read_signed(Reader& r, int64_t& out, int64_t min, int64_t max, std::string_view expected);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expected = std::is_same_v<T, uint64_t>   ? "u64"
                                               : std::is_same_v<T, uint32_t> ? "u32"
                                               : std::is_same_v<T, uint16_t> ? "u16"
                                               : std::is_same_v<T, uint8_t>  ? "u8"
                                               : std::is_same_v<T, int64_t>  ? "i64"
                                               : std::is_same_v<T, int32_t>  ? "i32"
                                                                             : "integer";
  static void read(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      uint64_t v;
      read_unsigned(r, v, std::numeric_limits<T>::max(), expected);
      out = static_cast<T>(v);
    } else {
      int64_t v;
      read_signed(r, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected);
      out = static_cast<T>(v);
    }
  }
  static void write(std::string& out, T v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      r.expect_ident("ull");
      out.reset();
      return;
    }
    T v{};
    Codec<T>::read(r, v);
    out = std::move(v);
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(out, *v);
    else
      out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static void read(Reader& r, std::vector<T>& out) {
    int c = r.peek_ws();
    if (c == -1) r.fail_peek("EOF while parsing a value");
    if (c != '[') r.invalid_type(expected);
    r.enter();
    r.eat();
    out.clear();
    bool first = true;
    try {
      while (r.next_element(first)) {
        T v{};
        Codec<T>::read(r, v);
        out.push_back(std::move(v));
      }
    } catch (const DecodeError& e) {
      throw r.fix_position(e);
    }
    r.leave();
    r.end_seq();
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<T>::write(out, v[i]);
    }
    out += ']';
  }
};

// A map with text keys; a key given twice keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static void read(Reader& r, std::map<std::string, T>& out) {
    int c = r.peek_ws();
    if (c == -1) r.fail_peek("EOF while parsing a value");
    if (c != '{') r.invalid_type(expected);
    r.enter();
    r.eat();
    out.clear();
    bool first = true;
    std::string key;
    try {
      while (r.next_key(first, key)) {
        r.object_colon();
        T v{};
        Codec<T>::read(r, v);
        out.insert_or_assign(std::move(key), std::move(v));
      }
    } catch (const DecodeError& e) {
      throw r.fix_position(e);
    }
    r.leave();
    r.end_map();
  }
  static void write(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      Codec<T>::write(out, v);
    }
    out += '}';
  }
};

namespace detail {

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
}

// "struct X with N elements" / "with 1 element"
template <class T>
std::string with_elements() {
  constexpr size_t n = field_count<T>();
  return "struct " + std::string(Record<T>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

template <class T, size_t... I>
void read_object(Reader& r, T& out, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  bool seen[sizeof...(I) + 1] = {};
  bool first = true;
  std::string key;
  while (r.next_key(first, key)) {
    bool matched = false;
    (
        [&] {
          if (matched || std::get<I>(fields).key != key) return;
          matched = true;
          if (seen[I]) throw DecodeError("duplicate field `" + key + "`", 0, 0);
          seen[I] = true;
          r.object_colon();
          Codec<std::decay_t<decltype(out.*(std::get<I>(fields).member))>>::read(
              r, out.*(std::get<I>(fields).member));
        }(),
        ...);
    if (!matched) {
      r.object_colon();
      r.skip_value();
    }
  }
  (
      [&] {
        const auto& f = std::get<I>(fields);
        if (seen[I]) return;
        using M = std::decay_t<decltype(out.*(f.member))>;
        if (f.presence == Presence::required)
          throw DecodeError("missing field `" + std::string(f.key) + "`", 0, 0);
        out.*(f.member) = M{};
      }(),
      ...);
}

template <class T, size_t... I>
void read_array(Reader& r, T& out, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  bool first = true;
  size_t count = 0;
  bool ended = false;
  (
      [&] {
        const auto& f = std::get<I>(fields);
        using M = std::decay_t<decltype(out.*(f.member))>;
        if (!ended && r.next_element(first)) {
          Codec<M>::read(r, out.*(f.member));
          ++count;
          return;
        }
        ended = true;
        if (f.presence == Presence::required)
          throw DecodeError("invalid length " + std::to_string(count) + ", expected " + with_elements<T>(), 0,
                            0);
        out.*(f.member) = M{};
      }(),
      ...);
}

template <class T, size_t... I>
void write_object(std::string& out, const T& v, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  out += '{';
  bool first = true;
  (
      [&] {
        const auto& f = std::get<I>(fields);
        const auto& m = v.*(f.member);
        using M = std::decay_t<decltype(m)>;
        if constexpr (is_optional<M>::value) {
          if (f.write_rule == WriteRule::skip_none && !m) return;
        }
        if constexpr (!std::is_same_v<std::decay_t<decltype(f.pred)>, std::nullptr_t>) {
          if (f.write_rule == WriteRule::skip_if && f.pred(m)) return;
        }
        if (!first) out += ',';
        first = false;
        write_string(out, f.key);
        out += ':';
        Codec<M>::write(out, m);
      }(),
      ...);
  out += '}';
}

}  // namespace detail

// Records: the object form or the array form, serde_json's acceptance rules and positions.
template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  static std::string expected_text() { return "struct " + std::string(Record<T>::name); }
  static void read(Reader& r, T& out) {
    constexpr auto idx = std::make_index_sequence<detail::field_count<T>()>{};
    int c = r.peek_ws();
    if (c == -1) r.fail_peek("EOF while parsing a value");
    try {
      if (c == '{' || c == '[') {
        r.enter();
        r.eat();
        std::optional<DecodeError> failure;
        try {
          if (c == '{')
            detail::read_object(r, out, idx);
          else
            detail::read_array(r, out, idx);
        } catch (const DecodeError& e) {
          failure = e;
        }
        r.leave();
        // The closing bracket is consumed even when the record failed, so errors found after the
        // record (missing fields, lengths) point at it; a failure inside the record wins.
        if (failure) {
          if (failure->has_position()) throw *failure;
          try {
            c == '{' ? r.end_map() : r.end_seq();
          } catch (const DecodeError&) {
          }
          throw r.fix_position(*failure);
        }
        c == '{' ? r.end_map() : r.end_seq();
      } else {
        r.invalid_type(expected_text());
      }
    } catch (const DecodeError& e) {
      throw r.fix_position(e);
    }
  }
  static void write(std::string& out, const T& v) {
    detail::write_object(out, v, std::make_index_sequence<detail::field_count<T>()>{});
  }
};

// The whole body: one value of type T, then only whitespace.
template <class T>
T decode(std::string_view body) {
  Reader r(body);
  T out{};
  Codec<T>::read(r, out);
  r.finish();
  return out;
}

// Compact JSON text of a value: no whitespace, fields in declaration order.
template <class T>
std::string encode(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

}  // namespace kv::json
