// Console text helpers: widths counted in Unicode characters, and the two-decimal figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::text {

// One step of UTF-8 decoding: the scalar value (nullopt for an ill-formed sequence) and the number
// of bytes it takes (at least 1). An ill-formed sequence is its maximal subpart (Unicode 15,
// section 3.9, "U+FFFD Substitution of Maximal Subparts"), so every input splits into steps.
struct Utf8Step {
  std::optional<char32_t> scalar;
  std::size_t length;
};
Utf8Step decode_utf8(std::string_view bytes);

// Number of Unicode scalar values in `utf8`; each ill-formed sequence counts as one character.
std::size_t char_count(std::string_view utf8);

// `s` followed by spaces up to `width` characters (left-aligned); never cut.
std::string pad_right(std::string_view s, std::size_t width);
// Spaces, then `s`, up to `width` characters (right-aligned); never cut.
std::string pad_left(std::string_view s, std::size_t width);

// True when `bytes` is well-formed UTF-8 throughout.
bool is_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `value` with exactly two decimals: the nearest such value, an exact tie going to the even digit
// (0.125 gives "0.12", 1.5 gives "1.50").
std::string format_fixed2(double value);

// The texts as a bracketed list of quoted texts, quotes and backslashes escaped: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace kv::text
