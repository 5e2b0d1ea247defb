// The text forms this layer reads and writes itself, apart from GStreamer: ICE server URLs and their
// webrtcbin forms, candidate lines, and the structural check of received SDP.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc::detail {

// A parsed ICE server URL (RFC 7064 for stun:, RFC 7065 for turn: and turns:).
struct IceUrl {
  enum class Scheme { stun, turn, turns };
  Scheme scheme = Scheme::stun;
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 3478;
  std::string transport;  // "udp", "tcp" or empty (turn/turns only)
  bool ipv6_literal = false;
};

// Throws Error("unsupported ICE server URL ...") for anything else.
IceUrl parse_ice_url(std::string_view url);

// RFC 3986 percent-encoding of every byte outside the unreserved set (ALPHA DIGIT - . _ ~).
std::string percent_encode(std::string_view text);

// webrtcbin's add-turn-server form: "turn(s)://pct(user):pct(pass)@ADDR:PORT[?transport=...]".
// webrtcbin splits user and password at the first ':' and percent-decodes both, so every reserved
// character (':', '@', '/', '?', '#', '%') must be encoded.
std::string webrtcbin_turn_uri(const IceUrl& url, std::string_view address, std::string_view username,
                               std::string_view credential);
// webrtcbin's stun-server form: "stun://ADDR:PORT".
std::string webrtcbin_stun_uri(const IceUrl& url, std::string_view address);

// Checks a candidate line against RFC 8839 section 5.1 ("candidate:" foundation component
// transport priority address port "typ" type, then name/value pairs). Accepts an "a=" prefix.
// Returns the line without "a=", or throws Error("cannot parse ICE candidate: <why>").
std::string check_candidate_line(std::string_view line);

// The value of the candidate's "ufrag" extension attribute, if it has one.
std::optional<std::string> candidate_ufrag(std::string_view line);

// Throws Error("invalid SDP: <why>") unless `sdp` looks like a session description (RFC 8866
// section 5: "v=0" first, then "o=", "s=" and "t=" lines; every line "<letter>=<value>").
void check_sdp_structure(std::string_view sdp);

}  // namespace rtc::detail
