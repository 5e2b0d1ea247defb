/*
 * Converts between bytes and base58 text, reading the bytes as one big-endian number: each leading
 * zero byte becomes a leading '1' (and back), and the rest is converted by repeated
 * multiply-and-add over a digit array.
 */
#include "libp2p/base58.hpp"

namespace libp2p {

namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
}

std::string base58_encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.38
  std::vector<uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    size_t j = 0;
    // Multiplies the digits so far by 256 and adds the byte; `len` counts digits in use. Example:
    // {0x00, 0x01} gives zeros 1, then one digit of value 1, so the text is the '1' for the zero
    // byte followed by kAlphabet[1].
    for (auto it = digits.rbegin(); (carry != 0 || j < len) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  auto it = digits.begin() + static_cast<ptrdiff_t>(digits.size() - len);
  while (it != digits.end() && *it == 0) ++it;
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), -1);
  for (int i = 0; i < 58; ++i) map[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // The inverse: 733/1000 approximates the bytes per base-58 character; a character outside the
  // alphabet makes the whole decode nullopt.
  std::vector<uint8_t> b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    int v = map[static_cast<uint8_t>(text[i])];
    if (v < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(v);
    size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < len) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry % 256);
      carry /= 256;
    }
    len = j;
  }
  auto it = b256.begin() + static_cast<ptrdiff_t>(b256.size() - len);
  while (it != b256.end() && *it == 0) ++it;
  Bytes out(zeros, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

}  // namespace libp2p
