// Hexadecimal digits: the one table of the system (digests, percent-encoding, JSON escapes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kv::hex {

enum class Case { lower, upper };

// The digit of a nibble (0 to 15).
constexpr char digit(unsigned nibble, Case c = Case::lower) {
  return (c == Case::lower ? "0123456789abcdef" : "0123456789ABCDEF")[nibble & 15];
}

// Appends the byte's two digits, high nibble first.
inline void append(std::string& out, uint8_t byte, Case c = Case::lower) {
  out += digit(byte >> 4, c);
  out += digit(byte & 15, c);
}

// Two digits per byte, high nibble first.
inline std::string encode(std::span<const uint8_t> bytes, Case c = Case::lower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) append(out, b, c);
  return out;
}

}  // namespace kv::hex
