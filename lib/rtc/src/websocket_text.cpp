// The small text helpers of the WebSocket client: status lines and lossy UTF-8 decoding.
#include "rtc/websocket.hpp"

#include "http_status/status.hpp"

namespace rtc::ws {

std::string status_text(unsigned code) {
  return http_status::status_line_text(code);
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Well-formed sequences (Unicode Standard table 3-7): the lead byte fixes the length and the
    // range of the second byte; later bytes are 80..BF.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    if (len == 0) {  // 80..C1, F5..FF never start a sequence
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest prefix that could still begin a well-formed sequence is one maximal subpart.
    size_t good = 1;
    while (good < len && i + good < n) {
      const unsigned char b = p[i + good];
      const unsigned char min = good == 1 ? lo : 0x80, max = good == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++good;
    }
    if (good == len) {
      out.append(in.data() + i, len);
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

std::string HandshakeRefused::body_text() const {
  return utf8_lossy(body);
}

}  // namespace rtc::ws
