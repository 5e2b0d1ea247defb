/*
 * Encodes and decodes base64 with the "+/" alphabet, always with padding. Decoding is strict. It
 * rejects any byte outside the alphabet, anything after the first "=" other than "=", the wrong
 * number of pads, a missing pad and leftover bits in a short final quantum. Each error names the
 * byte value and its offset.
 */
#include "core/base64.hpp"

#include <array>

#include "core/error.hpp"

namespace kv::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// The table is built at compile time and maps each alphabet byte to its 6-bit value. Every other
// byte maps to kInvalid, so one lookup both decodes and validates.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

[[noreturn]] void invalid_symbol(size_t offset, unsigned char byte, bool last = false) {
  throw Error(std::string(last ? "Invalid last symbol " : "Invalid symbol ") + std::to_string(byte) +
              ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string encode(std::span<const uint8_t> in) {
  // The output is prefilled with "=", so a short tail leaves its padding in place; for example,
  // one leftover byte writes two symbols and keeps "==".
  std::string out(encoded_size(in.size()), '=');
  size_t i = 0, o = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, which are split into four 6-bit symbols; for example, bytes 0,0,0
    // give "AAAA".
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> decode(std::string_view text) {
  const size_t n = text.size();
  // Symbols end where the padding starts; nothing but padding may follow it.
  size_t symbols = n;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      symbols = i;
      break;
    }
    if (kTable[c] == kInvalid) invalid_symbol(i, c);
  }
  for (size_t i = symbols; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '=') {
      if (kTable[c] == kInvalid) invalid_symbol(i, c);
      // A stray byte after the padding is reported by its own value if it is outside the alphabet,
      // and otherwise as "=" at the offset where the padding starts.
      invalid_symbol(symbols, '=');  // padding in the middle of the text
    }
  }
  const size_t pads = n - symbols;
  const size_t tail = symbols % 4;
  // Padding may only complete a quantum that holds two or three symbols.
  if (pads > 0 && tail < 2) invalid_symbol(symbols, '=');
  // One leftover symbol carries only 6 bits, which is less than a whole byte.
  if (tail == 1) throw Error("Invalid input length: " + std::to_string(symbols));
  // Padding is required: "QQ" with no pads, "QQ=" and "QQQ==" all fail, while "QQ==" and "QQQ="
  // pass.
  if ((tail == 0 && pads != 0) || (tail == 2 && pads != 2) || (tail == 3 && pads != 1))
    throw Error("Invalid padding");

  std::vector<uint8_t> out;
  // Each full quantum gives 3 bytes, and a tail of 2 or 3 symbols gives 1 or 2 bytes.
  out.reserve(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  auto sym = [&](size_t i) { return uint32_t{kTable[static_cast<unsigned char>(text[i])]}; };
  size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  if (tail == 2) {
    // Two symbols hold 12 bits, and only the top 8 are used, so the low 4 must be zero: "QQ=="
    // passes, while "QR==" fails (17 & 15 = 1).
    if (sym(i + 1) & 0x0F) invalid_symbol(i + 1, static_cast<unsigned char>(text[i + 1]), true);
    uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12);
    out.push_back(static_cast<uint8_t>(v >> 16));
  } else if (tail == 3) {
    // Three symbols hold 18 bits for 16 used, so the third symbol's low 2 bits must be zero.
    if (sym(i + 2) & 0x03) invalid_symbol(i + 2, static_cast<unsigned char>(text[i + 2]), true);
    uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6);
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace kv::base64
