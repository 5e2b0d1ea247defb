/*
 * Percent-encodes text byte by byte: bytes in the caller's kept set pass through unchanged, and
 * every other byte becomes '%' followed by its uppercase hex form.
 */
#include "core/percent.hpp"

#include "core/hex.hpp"

namespace kv::percent {

std::string encode(std::string_view text, const KeptSet& kept) {
  std::string out;
  out.reserve(text.size());
  // Reading each byte as unsigned char keeps bytes above 0x7F non-negative for the set lookup and
  // the hex digits.
  for (unsigned char c : text) {
    if (kept.contains(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      hex::append(out, c, hex::Case::upper);
    }
  }
  return out;
}

}  // namespace kv::percent
