// Base64 with the standard alphabet (RFC 4648 section 4) and "=" padding.
//
// Decoding is strict: the length must be a multiple of four with the padding written out, only the
// last quantum may be padded, the unused low bits of the last symbol must be zero (so every byte
// string has exactly one accepted text), and no whitespace or line break is allowed anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::base64 {

// The padded text of `bytes`; the empty input gives the empty text.
std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);

// Length of the padded text for `n` input bytes.
constexpr size_t encoded_size(size_t n) {
  return (n + 2) / 3 * 4;
}

// The bytes of a strict base64 text; the empty text gives no bytes. Throws kv::Error on a refused
// text, with one of these messages: "Invalid symbol {byte}, offset {i}." (a byte outside the
// alphabet, or "=" where no padding may stand), "Invalid input length: {n}" (a last quantum of a
// single symbol), "Invalid padding" (padding missing or of the wrong length), "Invalid last symbol
// {byte}, offset {i}." (leftover bits set).
std::vector<uint8_t> decode(std::string_view text);

}  // namespace kv::base64
