// Percent-encoding (RFC 3986 section 2.1), the one encoder of the system: every byte outside a kept
// set becomes "%" and two upper-case hexadecimal digits; a multi-byte UTF-8 character gives one
// triple per byte. The callers differ only in what they keep, so each names its set here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::percent {

// The bytes that are copied unchanged.
class KeptSet {
 public:
  // ASCII letters (and digits when `digits`), plus each byte of `also`.
  constexpr KeptSet(bool digits, std::string_view also) {
    for (unsigned c = 'A'; c <= 'Z'; ++c) add(c);
    for (unsigned c = 'a'; c <= 'z'; ++c) add(c);
    if (digits) {
      for (unsigned c = '0'; c <= '9'; ++c) add(c);
    }
    for (char c : also) add(static_cast<unsigned char>(c));
  }

  constexpr bool contains(uint8_t byte) const { return (bits_[byte >> 6] >> (byte & 63)) & 1; }

 private:
  constexpr void add(unsigned byte) { bits_[byte >> 6] |= uint64_t{1} << (byte & 63); }

  std::array<uint64_t, 4> bits_{};
};

// RFC 3986's unreserved characters: letters, digits, "-", ".", "_", "~". The signalling URL's query
// values.
inline constexpr KeptSet kUnreserved{true, "-._~"};

// The tracker's path and query values (release ids, device ids): letters, "-", ".", "@", "_", "~".
// Digits are encoded ("1" becomes "%31") and "@" is kept, as the tracker has always been sent them.
inline constexpr KeptSet kTrackerValue{false, "-.@_~"};

// `text` byte by byte: kept bytes copied, every other byte as "%XX". Empty gives empty.
std::string encode(std::string_view text, const KeptSet& kept);

}  // namespace kv::percent
