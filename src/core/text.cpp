#include "core/text.hpp"

#include <charconv>

namespace kv::text {

Utf8Step decode_utf8(std::string_view s) {
  if (s.empty()) return {std::nullopt, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1};

  std::size_t need;
  char32_t value;
  // The accepted range of the second byte narrows for E0, ED, F0 and F4 (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {std::nullopt, i};
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {std::nullopt, i};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, i};
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  while (!utf8.empty()) {
    utf8.remove_prefix(decode_utf8(utf8).length);
    ++n;
  }
  return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Utf8Step step = decode_utf8(bytes);
    if (!step.scalar) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8(bytes);
    if (step.scalar) {
      out.append(bytes.substr(0, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::string format_fixed2(double value) {
  // std::to_chars with a precision is exact (it works on the binary value, not a rounded
  // approximation) and rounds an exact tie to even, independent of locale.
  // The largest double has 309 integer digits; 512 bytes hold every finite value, "inf" and "nan".
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace kv::text
