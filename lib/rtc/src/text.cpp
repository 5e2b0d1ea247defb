/*
 * Parses and checks text that arrives from outside: ICE server URLs (stun:, turn:, turns:), ICE
 * candidate lines and the session header of an SDP description. It also builds the URI strings
 * handed to webrtcbin. Each check throws Error with a message giving the reason instead of
 * returning a status. parse_ice_url yields an IceUrl whose scheme, port and transport feed
 * webrtcbin_turn_uri or webrtcbin_stun_uri, together with an address the caller supplies;
 * credentials are percent-encoded on the way. Helpers in the anonymous namespace do
 * case-insensitive matching, length-capped number parsing and splitting on spaces.
 */
#include "text.hpp"

#include <rtc/webrtc.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace rtc::detail {
namespace {

// Each byte goes through unsigned char before tolower, so bytes above 127 never become negative
// arguments; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Accepts only a non-empty string of at most max_digits characters that from_chars consumes whole,
// so "", "12a" and "-1" for an unsigned T all fail; the cap lets callers range-check afterwards,
// e.g. "70000" parses and is then rejected as a port.
template <class T>
std::optional<T> parse_number(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs of spaces are skipped, so "a  b " gives ["a", "b"]; tabs are not separators. The views
// point into s, which must outlive the result.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

[[noreturn]] void bad_url(std::string_view url, std::string_view why) {
  throw Error("unsupported ICE server URL \"" + std::string(url) + "\": " + std::string(why));
}

[[noreturn]] void bad_candidate(std::string_view why) {
  throw Error("cannot parse ICE candidate: " + std::string(why));
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

IceUrl parse_ice_url(std::string_view url) {
  IceUrl out;
  std::string_view rest;
  if (istarts_with(url, "turns:")) {
    out.scheme = IceUrl::Scheme::turns, out.port = 5349, rest = url.substr(6);
  } else if (istarts_with(url, "turn:")) {
    out.scheme = IceUrl::Scheme::turn, rest = url.substr(5);
  } else if (istarts_with(url, "stun:")) {
    out.scheme = IceUrl::Scheme::stun, rest = url.substr(5);
  } else {
    bad_url(url, "the scheme is none of stun:, turn:, turns:");
  }
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  // The query is cut off before the host is split, so the colon search below never sees it; its
  // value must be udp or tcp in any case and is stored lowercase.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (out.scheme == IceUrl::Scheme::stun) bad_url(url, "a stun: URL takes no query");
    if (!istarts_with(query, "transport=")) bad_url(url, "the only query is transport=udp|tcp");
    auto t = query.substr(10);
    if (iequals(t, "udp"))
      out.transport = "udp";
    else if (iequals(t, "tcp"))
      out.transport = "tcp";
    else
      bad_url(url, "the transport is neither udp nor tcp");
  }
  std::string_view host = rest, port;
  // A bracketed host keeps its inner colons, e.g. "[::1]:3478" gives host "::1" and port "3478";
  // otherwise the last colon splits, so "example.org:3478" gives host "example.org".
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) bad_url(url, "unterminated IPv6 literal");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') bad_url(url, "junk after the IPv6 literal");
      port = after.substr(1);
    }
    out.ipv6_literal = true;
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) bad_url(url, "no host");
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
          (out.ipv6_literal && c == ':')))
      bad_url(url, "the host holds a character that is not allowed");
  }
  out.host = std::string(host);
  // A trailing colon with no digits, as in "host:", still enters here, so the empty port is
  // rejected rather than the default kept; 0 and values above 65535 also throw.
  if (!port.empty() || rest.ends_with(":")) {
    auto p = parse_number<unsigned>(port, 5);
    if (!p || *p == 0 || *p > 65535) bad_url(url, "the port is not a number from 1 to 65535");
    out.port = static_cast<std::uint16_t>(*p);
  }
  return out;
}

// Keeps letters, digits and -._~ and turns every other byte into %XX from its high and low nibble,
// e.g. '@' (0x40) becomes "%40", so a credential cannot break the user:pass@host form.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string webrtcbin_turn_uri(const IceUrl& url, std::string_view address, std::string_view username,
                               std::string_view credential) {
  std::string out = url.scheme == IceUrl::Scheme::turns ? "turns://" : "turn://";
  out += percent_encode(username);
  out += ':';
  out += percent_encode(credential);
  out += '@';
  out += address;
  out += ':';
  out += std::to_string(url.port);
  if (!url.transport.empty()) out += "?transport=" + url.transport;
  return out;
}

std::string webrtcbin_stun_uri(const IceUrl& url, std::string_view address) {
  return "stun://" + std::string(address) + ":" + std::to_string(url.port);
}

std::string check_candidate_line(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.starts_with("candidate:")) bad_candidate("it does not begin with \"candidate:\"");
  auto t = split_spaces(line.substr(10));
  // Seven fields make t[6] readable; the type field is checked separately below with its own
  // message.
  if (t.size() < 7) bad_candidate("fewer than seven fields");
  const std::string_view foundation = t[0];
  if (foundation.empty() || foundation.size() > 32 ||
      !std::all_of(foundation.begin(), foundation.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
      }))
    bad_candidate("invalid foundation");
  auto component = parse_number<unsigned>(t[1], 3);
  if (!component || *component < 1 || *component > 256) bad_candidate("invalid component id");
  if (!is_token(t[2])) bad_candidate("invalid transport");
  // Ten digits are allowed, yet from_chars still fails on values such as 4294967296 that do not
  // fit in 32 bits.
  if (!parse_number<std::uint32_t>(t[3], 10)) bad_candidate("invalid priority");
  const std::string_view addr = t[4];
  if (!std::all_of(addr.begin(), addr.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '_' ||
               c == '%';
      }))
    bad_candidate("invalid connection address");
  auto port = parse_number<unsigned>(t[5], 5);
  if (!port || *port > 65535) bad_candidate("invalid port");
  if (t[6] != "typ") bad_candidate("\"typ\" missing");
  if (t.size() < 8 || !is_token(t[7])) bad_candidate("candidate type missing");
  // Fields after the eighth must pair up; only the names are checked, and values may be any text
  // without spaces.
  if ((t.size() - 8) % 2 != 0) bad_candidate("an extension attribute has no value");
  for (std::size_t i = 8; i < t.size(); i += 2) {
    if (!is_token(t[i])) bad_candidate("invalid extension attribute name");
  }
  return std::string(line);
}

// Expects a line whose first token is "candidate:<foundation>", so index 8 is the first extension
// name; a trailing name without a value is ignored, and the first ufrag wins.
std::optional<std::string> candidate_ufrag(std::string_view line) {
  auto t = split_spaces(line);
  for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
    if (t[i] == "ufrag") return std::string(t[i + 1]);
  }
  return std::nullopt;
}

// Splits on LF with an optional CR, requires "v=0" first and o=, s= and t= before the first m=
// line; at an m= line with one missing, reading stops and the missing one is reported, otherwise
// later lines are still checked for form.
void check_sdp_structure(std::string_view sdp) {
  bool origin = false, name = false, timing = false, first = true;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto nl = sdp.find('\n', pos);
    auto line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      // For example, text ending in "\r\n\r\n" yields a final empty line here and is accepted; a
      // blank line anywhere else throws.
      if (pos >= sdp.size()) break;  // the text may end with a line break
      throw Error("invalid SDP: empty line");
    }
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=')
      throw Error("invalid SDP: a line is not of the form <letter>=<value>");
    if (first) {
      if (line != "v=0") throw Error("invalid SDP: the first line is not \"v=0\"");
      first = false;
      continue;
    }
    if (line[0] == 'm') {
      if (!origin || !name || !timing) break;
      continue;
    }
    if (line[0] == 'o') origin = true;
    if (line[0] == 's') name = true;
    if (line[0] == 't') timing = true;
  }
  // Still true when no non-empty line was read, e.g. for "" or "\r\n".
  if (first) throw Error("invalid SDP: empty description");
  if (!origin) throw Error("invalid SDP: no origin (o=) line");
  if (!name) throw Error("invalid SDP: no session name (s=) line");
  if (!timing) throw Error("invalid SDP: no timing (t=) line");
}

}  // namespace rtc::detail
