/*
 * Checks the strict standard-alphabet Base64 codec in three ways. Encoding and decoding must agree
 * with the RFC 4648 vectors. Random data of every length from 0 to 199 must round-trip, with
 * `encoded_size` matching the text length. Malformed text must be refused with an exact message,
 * and because the comparison is by message text, rewording any error in `decode` breaks these
 * tests.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/error.hpp"

namespace kv::base64 {
namespace {

// Returns the message of the Error that `decode` throws, or an empty string when decoding
// succeeds. An empty result therefore means the text was accepted, which the last check of
// StrictRefusals relies on.
std::string decode_error(std::string_view text) {
  try {
    decode(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encode(plain), text);
    const auto bytes = decode(text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plain);
  }
}

TEST(Base64, RoundTripEveryLength) {
  // The fixed seed 7 gives the same bytes on every run. Lengths 0 to 199 cover every remainder
  // modulo 3, so encodings with no padding, one '=' and two '=' all occur many times.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const std::string text = encode(bytes);
    // For example, n = 4 gives two groups of four symbols, 8 characters, the last group ending in
    // "==".
    EXPECT_EQ(text.size(), encoded_size(n));
    EXPECT_EQ(decode(text), bytes);
  }
}

TEST(Base64, StrictRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "Invalid padding"},   // padding left out
      {"Zg=", "Invalid padding"},  // padding cut short
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z===", "Invalid symbol 61, offset 1."},  // padding after a single symbol
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zg=a", "Invalid symbol 61, offset 2."},  // padding in the middle
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // leftover bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},  // no whitespace or line breaks
      {" Zg==", "Invalid symbol 32, offset 0."},
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},  // URL-safe alphabet is not accepted
      {"Zm_v", "Invalid symbol 95, offset 2."},
  };
  // Symbols in messages are byte values in decimal (61 is '=', 10 is a line feed), and offsets
  // count from zero within the text. A length of 1 modulo 4 can never be valid, so it gets the
  // length error, while lengths 2 and 3 get the padding error.
  for (const auto& [text, error] : cases) EXPECT_EQ(decode_error(text), error) << text;
  // Empty text decodes to no bytes and throws nothing.
  EXPECT_EQ(decode_error(""), "");
}

}  // namespace
}  // namespace kv::base64
