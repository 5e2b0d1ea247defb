/*
 * Decodes JSON text into typed values and encodes strings back into JSON, reporting every decoding
 * error with a line and column. A Reader holds the input and a byte position `pos_`, and its
 * primitives (peek_ws, read_string, read_number, next_element or next_key, object_colon, end_seq
 * or end_map, finish) are called by the Codec read functions in the order of the JSON grammar.
 * Errors are thrown as DecodeError: error() places them at the current position, peek_error() one
 * byte further on, and position_of turns a byte index into a line and column by rescanning the
 * input. Nesting depth is counted down by enter(), while skip_value walks nested input with a
 * stack of its own.
 */
#include "core/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/hex.hpp"

namespace kv::json {

DecodeError::DecodeError(std::string message, size_t line, size_t column)
    : message_(std::move(message)), line_(line), column_(column) {
  text_ = line_ == 0 ? message_
                     : message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

namespace {

// Only the four JSON whitespace bytes count here; a form feed or vertical tab between tokens is an
// unexpected character.
bool is_ws(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Shortest round-trip digits written without an exponent, with ".0" when there is no decimal point
// (the way the reference readers print floating-point values in their messages).
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double;
  // the rest of the function moves the decimal point into place.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  // stoi accepts the exponent's sign and leading zeros, as in "+21" or "-04".
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  // Worked examples: 3.25 is "3.25e+00", so point is 1 and the result is "3.25"; 0.00012 is
  // "1.2e-04", so point is -3 and the result is "0.00012"; 1e21 is "1e+21", so point is 22 and the
  // result is "1" followed by 21 zeros and ".0".
  int point = 1 + exp;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 would only begin overlong two-byte forms, and F5 or above would go beyond
  // U+10FFFF, so all of them fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong three- and four-byte forms, directly encoded surrogates and values past
  // U+10FFFF; for example, E0 80 80 decodes to 0, which is below 0x800, so it gives 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::i64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::f64:
      return "floating point `" + float_text(n.f) + "`";
  }
  // Only reached when the kind holds none of the three enumerators.
  return "";
}

// A text as a debug-quoted string: quotes and backslashes escaped, \t \r \n \0, other control
// characters as \u{..}, everything else as it is.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Counts bytes, not characters, and rescans from the start on every call, so the cost grows with
// the index; it runs only when an error is being built.
std::pair<size_t, size_t> Reader::position_of(size_t index) const {
  size_t line = 1;
  size_t start = 0;
  for (size_t i = 0; i < index && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return {line, index - start};
}

DecodeError Reader::error(std::string message) const {
  auto [l, c] = position_of(pos_);
  return DecodeError(std::move(message), l, c);
}

// Reports the byte at pos_ as though it had been consumed, the same column error() gives after a
// ++pos_. For "[1 2]" the '2' is at index 3 and is reported as column 4. The cap at the input
// length puts an end-of-input error at the end.
DecodeError Reader::peek_error(std::string message) const {
  auto [l, c] = position_of(std::min(in_.size(), pos_ + 1));
  return DecodeError(std::move(message), l, c);
}

// An error thrown without a position, such as one from a codec's own check, takes the reader's
// current position; one that already has a position keeps it.
DecodeError Reader::fix_position(const DecodeError& e) const {
  if (e.has_position()) return e;
  auto [l, c] = position_of(pos_);
  return e.at(l, c);
}

void Reader::fail(std::string message) const {
  throw error(std::move(message));
}
void Reader::fail_peek(std::string message) const {
  throw peek_error(std::move(message));
}

int Reader::peek_ws() {
  while (pos_ < in_.size() && is_ws(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return peek();
}

void Reader::enter() {
  // The counter goes down on each nested container, and the error fires when it reaches zero.
  if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

std::string Reader::read_string() {
  // The opening quote is still ahead.
  ++pos_;
  std::string out;
  for (;;) {
    // Copies each run of plain printable ASCII with one append, stopping at a quote, a backslash,
    // a control byte or a non-ASCII byte.
    size_t start = pos_;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(in_.data() + start, pos_ - start);
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c >= 0x80) {
      size_t n = utf8_len(in_, pos_);
      // pos_ moves past the bad lead byte first, so the error's column points at that byte.
      if (n == 0) {
        ++pos_;
        fail("invalid unicode code point");
      }
      out.append(in_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Escape.
    ++pos_;
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [&]() -> uint32_t {
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= in_.size()) fail("EOF while parsing a string");
            char h = in_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
              v |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              v |= static_cast<uint32_t>(h - 'A' + 10);
            else
              fail("invalid escape");
          }
          return v;
        };
        uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
            // Input that simply ends after the high half is reported as EOF; any other text there
            // is reported as an unfinished escape.
            if (pos_ >= in_.size()) fail("EOF while parsing a string");
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

void Reader::skip_string() {
  // Validates like read_string without keeping the text.
  (void)read_string();
}

// Non-negative integers that fit in 64 bits become u64, and negative non-zero integers down to
// INT64_MIN become i64; anything with a fraction or exponent, an integer too large for those, or
// "-0" becomes f64, parsed by strtod from the exact text consumed.
Number Reader::read_number() {
  size_t start = pos_;
  bool neg = false;
  if (peek() == '-') {
    neg = true;
    ++pos_;
  }
  int c = peek();
  if (c == -1) fail("EOF while parsing a value");
  if (c < '0' || c > '9') {
    ++pos_;
    fail("invalid number");
  }
  bool is_float = false;
  bool overflow = false;
  uint64_t sig = 0;
  // A leading zero may not be followed by another digit, so "01" fails while "0.5" and "0e1" pass.
  if (c == '0') {
    ++pos_;
    int d = peek();
    if (d >= '0' && d <= '9') fail_peek("invalid number");
  } else {
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(in_[pos_] - '0');
      // The test checks that sig * 10 + digit still fits in 64 bits. For 18446744073709551616
      // (2^64) it trips on the last digit, the remaining digits are still consumed, and the number
      // is read as a float.
      if (!overflow && (sig > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + digit;
      ++pos_;
    }
  }
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    int d = peek();
    if (d < '0' || d > '9') {
      if (d == -1) fail("EOF while parsing a value");
      ++pos_;
      fail("invalid number");
    }
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = peek();
    if (d < '0' || d > '9') {
      if (d == -1) fail("EOF while parsing a value");
      ++pos_;
      fail("invalid number");
    }
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
  }
  Number n;
  if (!is_float && !overflow) {
    if (!neg) {
      n.kind = Number::Kind::u64;
      n.u = sig;
      return n;
    }
    // "-0" is not an integer to the reference reader: it reads as the float -0.0 and is refused
    // wherever an integer is expected, exactly as "-0.0" is.
    if (sig != 0 && sig <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::i64;
      // INT64_MIN's magnitude has no positive int64, so it cannot go through negation and is set
      // directly; "-9223372036854775808" is the case that takes this branch.
      n.i = sig == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(sig);
      return n;
    }
  }
  n.kind = Number::Kind::f64;
  std::string text(in_.substr(start, pos_ - start));
  n.f = std::strtod(text.c_str(), nullptr);
  // A magnitude too large for a double, such as 1e400, is refused; a value that underflows toward
  // zero is kept.
  if (std::isinf(n.f)) fail("number out of range");
  return n;
}

// A mismatched byte is consumed before the error is raised, so the column points at that byte.
void Reader::expect_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    if (in_[pos_] != want) {
      ++pos_;
      fail("expected ident");
    }
    ++pos_;
  }
}

// Consumes the offending scalar so it can be described, then always throws. For example, 42 where
// a string is expected gives "invalid type: integer `42`, expected ..."; containers are named
// without being consumed, and a malformed scalar raises its own syntax error instead.
void Reader::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek_ws();
  switch (c) {
    case 'n':
      eat();
      expect_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      expect_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      expect_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      found = describe_string(read_string());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        found = describe(read_number());
      } else if (c == -1) {
        fail_peek("EOF while parsing a value");
      } else {
        fail_peek("expected value");
      }
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// The stack holds one entry per open container; after each complete value, the inner loop below
// consumes commas and closers until another value is due or the outermost value has ended.
void Reader::skip_value() {
  // Iterative, so that skipped values spend no depth and cannot exhaust the stack.
  std::vector<char> stack;
  for (;;) {
    int c = peek_ws();
    switch (c) {
      case -1:
        fail_peek("EOF while parsing a value");
      case 'n':
        eat();
        expect_ident("ull");
        break;
      case 't':
        eat();
        expect_ident("rue");
        break;
      case 'f':
        eat();
        expect_ident("alse");
        break;
      case '"':
        skip_string();
        break;
      case '[': {
        eat();
        int d = peek_ws();
        if (d == ']') {
          eat();
          break;
        }
        stack.push_back('[');
        continue;
      }
      case '{': {
        eat();
        int d = peek_ws();
        if (d == '}') {
          eat();
          break;
        }
        if (d != '"') {
          if (d == -1) fail_peek("EOF while parsing an object");
          fail_peek("key must be a string");
        }
        skip_string();
        object_colon();
        // The first key and its colon are already consumed, so the next pass of the loop reads
        // that key's value.
        stack.push_back('{');
        continue;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          read_number();
        } else {
          fail_peek("expected value");
        }
    }
    // A value ended: continue its container.
    for (;;) {
      if (stack.empty()) return;
      int d = peek_ws();
      if (stack.back() == '[') {
        if (d == ',') {
          eat();
          int e = peek_ws();
          // A comma directly followed by the closer is refused, as in "[1,]".
          if (e == ']') fail_peek("trailing comma");
          break;
        }
        if (d == ']') {
          eat();
          stack.pop_back();
          continue;
        }
        if (d == -1) fail_peek("EOF while parsing a list");
        fail_peek("expected `,` or `]`");
      } else {
        if (d == ',') {
          eat();
          int e = peek_ws();
          if (e == '}') fail_peek("trailing comma");
          if (e != '"') {
            if (e == -1) fail_peek("EOF while parsing a value");
            fail_peek("key must be a string");
          }
          skip_string();
          object_colon();
          break;
        }
        if (d == '}') {
          eat();
          stack.pop_back();
          continue;
        }
        if (d == -1) fail_peek("EOF while parsing an object");
        fail_peek("expected `,` or `}`");
      }
    }
  }
}

// `first` is true until an element has been read, and a comma is accepted only between elements.
// The function returns true with pos_ at the next value, and false with the ']' left unconsumed
// for end_seq; "[1,]" fails here with "trailing comma".
bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c != -1) {
    if (!first) fail_peek("expected `,` or `]`");
    first = false;
  } else {
    fail_peek("EOF while parsing a list");
  }
  if (c == ']') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  return true;
}

// Called once the caller has read the last element it takes; any further element, even one after a
// valid comma, is reported as trailing characters.
void Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

// Works like next_element for objects; the key is read into `key`, and the colon is left for the
// caller's object_colon.
bool Reader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c != -1) {
    if (!first) fail_peek("expected `,` or `}`");
    first = false;
  } else {
    fail_peek("EOF while parsing an object");
  }
  if (c == '"') {
    key = read_string();
    return true;
  }
  if (c == '}') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

void Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

// Called once the caller has read the last member it takes; a comma here counts as trailing even
// when more members follow.
void Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

// Only whitespace may follow the top-level value.
void Reader::finish() {
  if (peek_ws() != -1) fail_peek("trailing characters");
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        hex::append(out, c);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void Codec<std::string>::read(Reader& r, std::string& out) {
  int c = r.peek_ws();
  if (c == -1) r.fail_peek("EOF while parsing a value");
  // A value that is not a string goes to invalid_type, which always throws.
  if (c != '"') r.invalid_type(expected);
  out = r.read_string();
}

void Codec<bool>::read(Reader& r, bool& out) {
  int c = r.peek_ws();
  if (c == -1) r.fail_peek("EOF while parsing a value");
  if (c == 't') {
    r.eat();
    r.expect_ident("rue");
    out = true;
  } else if (c == 'f') {
    r.eat();
    r.expect_ident("alse");
    out = false;
  } else {
    r.invalid_type(expected);
  }
}

// An integer above max, or any negative integer, is an "invalid value"; a float, including "1.0"
// and "-0", is an "invalid type". With max 255, "256" gives "invalid value: integer `256`,
// expected ...".
void read_unsigned(Reader& r, uint64_t& out, uint64_t max, std::string_view expected) {
  int c = r.peek_ws();
  if (c == -1) r.fail_peek("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expected);
  Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > max) r.fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
      out = n.u;
      return;
    case Number::Kind::i64:
      r.fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
    case Number::Kind::f64:
      r.fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
}

// A u64 above max and an i64 below min are refused as values; an i64 is negative and so never
// needs the max check, while floats, "-0" included, are refused as a type.
void read_signed(Reader& r, int64_t& out, int64_t min, int64_t max, std::string_view expected) {
  int c = r.peek_ws();
  if (c == -1) r.fail_peek("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expected);
  Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<uint64_t>(max))
        r.fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
      out = static_cast<int64_t>(n.u);
      return;
    case Number::Kind::i64:
      if (n.i < min) r.fail("invalid value: " + describe(n) + ", expected " + std::string(expected));
      out = n.i;
      return;
    case Number::Kind::f64:
      r.fail("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
}

}  // namespace kv::json
