#include "libp2p/multiaddr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "libp2p/varint.hpp"

namespace libp2p {

namespace {

struct ProtoInfo {
  Protocol code;
  std::string_view name;
  int size;  // fixed value size in bytes; -1 length-prefixed; 0 none
};

// Only these nine protocols are known; parse and from_bytes reject any other name or code.
constexpr ProtoInfo kProtocols[] = {
    {Protocol::ip4, "ip4", 4},  {Protocol::tcp, "tcp", 2},    {Protocol::ip6, "ip6", 16},
    {Protocol::dns, "dns", -1}, {Protocol::dns4, "dns4", -1}, {Protocol::dns6, "dns6", -1},
    {Protocol::udp, "udp", 2},  {Protocol::p2p, "p2p", -1},   {Protocol::quic_v1, "quic-v1", 0},
};

const ProtoInfo* find_by_code(uint64_t code) {
  for (const auto& p : kProtocols)
    if (static_cast<uint64_t>(p.code) == code) return &p;
  return nullptr;
}

const ProtoInfo* find_by_name(std::string_view name) {
  // Only the name is mapped: an /ipfs/ component is stored with the p2p code, so to_string writes
  // it back as /p2p/.
  if (name == "ipfs") name = "p2p";  // the historical name of /p2p/
  for (const auto& p : kProtocols)
    if (p.name == name) return &p;
  return nullptr;
}

std::string str(std::string_view v) {
  return std::string(v);
}

Bytes value_from_text(const ProtoInfo& p, std::string_view text) {
  switch (p.code) {
    // inet_pton writes the address in network order, the same order the binary form stores.
    case Protocol::ip4: {
      in_addr a{};
      std::string s(text);
      if (inet_pton(AF_INET, s.c_str(), &a) != 1) throw DecodeError("multiaddr: invalid ip4 address " + s);
      const auto* b = reinterpret_cast<const uint8_t*>(&a);
      return Bytes(b, b + 4);
    }
    case Protocol::ip6: {
      in6_addr a{};
      std::string s(text);
      if (inet_pton(AF_INET6, s.c_str(), &a) != 1) throw DecodeError("multiaddr: invalid ip6 address " + s);
      const auto* b = reinterpret_cast<const uint8_t*>(&a);
      return Bytes(b, b + 16);
    }
    case Protocol::tcp:
    case Protocol::udp: {
      unsigned port = 0;
      // from_chars accepts no sign or spaces, and the end-pointer check rejects trailing text, so
      // "80x" or "+80" throws. Example: "4001" becomes 0x0F 0xA1, since 15 * 256 + 161 = 4001.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port > 65535)
        throw DecodeError("multiaddr: invalid port " + str(text));
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
    }
    case Protocol::dns:
    case Protocol::dns4:
    case Protocol::dns6:
      if (text.empty()) throw DecodeError("multiaddr: empty dns name");
      // A slash cannot reach this point because parse splits on it, so only NUL needs rejecting.
      if (text.find('\0') != std::string_view::npos) throw DecodeError("multiaddr: invalid dns name");
      return Bytes(text.begin(), text.end());
    case Protocol::p2p:
      // The peer id is stored as its binary bytes; a parse error is rethrown with the offending
      // text.
      try {
        return PeerId::parse(text).bytes();
      } catch (const DecodeError& e) {
        throw DecodeError("multiaddr: invalid peer id " + str(text) + ": " + e.what());
      }
    // quic-v1 carries no value, and parse never asks for one because its size is 0.
    case Protocol::quic_v1:
      return {};
  }
  return {};
}

void check_value(const ProtoInfo& p, const Bytes& v) {
  // Binary input can carry any bytes, so values are checked here. Fixed sizes must match exactly,
  // p2p bytes must form a peer id (from_bytes throws otherwise), and dns names must be non-empty
  // and free of '/' and NUL, which would not survive to_string followed by parse.
  if (p.size >= 0 && v.size() != static_cast<size_t>(p.size))
    throw DecodeError("multiaddr: bad value size for " + str(p.name));
  if (p.code == Protocol::p2p) PeerId::from_bytes(v);
  if ((p.code == Protocol::dns || p.code == Protocol::dns4 || p.code == Protocol::dns6)) {
    if (v.empty()) throw DecodeError("multiaddr: empty dns name");
    for (uint8_t c : v)
      if (c == '/' || c == 0) throw DecodeError("multiaddr: invalid dns name");
  }
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  const auto* info = find_by_code(static_cast<uint64_t>(p));
  return info ? info->name : std::string_view("?");
}

std::string MultiaddrComponent::value_text() const {
  // Assumes the value has the size its protocol requires, which parse, from_bytes and the factory
  // methods all produce.
  switch (protocol) {
    case Protocol::ip4: {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, value.data(), buf, sizeof buf);
      return buf;
    }
    case Protocol::ip6: {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case Protocol::tcp:
    case Protocol::udp:
      // The two port bytes are big-endian.
      return std::to_string((unsigned(value[0]) << 8) | value[1]);
    case Protocol::dns:
    case Protocol::dns4:
    case Protocol::dns6:
      return std::string(value.begin(), value.end());
    case Protocol::p2p:
      return PeerId::from_bytes(value).to_base58();
    case Protocol::quic_v1:
      return {};
  }
  return {};
}

Multiaddr Multiaddr::parse(std::string_view text) {
  Multiaddr out;
  if (text.empty()) return out;
  if (text.front() != '/') throw DecodeError("multiaddr: must begin with /: " + str(text));
  size_t pos = 1;
  // Returns the text between pos and the next slash and moves pos past that slash. It returns
  // nullopt only once pos has run past the end, which happens after the last part was taken with
  // no trailing slash.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  while (auto name = next_part()) {
    // With a trailing slash, as in "/udp/9/", the last call yields an empty part and leaves pos
    // past the end, so the loop stops. An empty part elsewhere, as in "/ip4//udp", throws.
    if (name->empty()) {
      if (pos > text.size()) break;  // one trailing "/" is tolerated
      throw DecodeError("multiaddr: empty protocol name in " + str(text));
    }
    const ProtoInfo* p = find_by_name(*name);
    if (!p) throw DecodeError("multiaddr: unknown protocol " + str(*name));
    Bytes value;
    // A protocol with a value consumes the next part; for "/ip4" alone, next_part returns nullopt
    // and parse throws.
    if (p->size != 0) {
      auto v = next_part();
      if (!v || v->empty()) throw DecodeError("multiaddr: missing value for " + str(p->name));
      value = value_from_text(*p, *v);
    }
    out.components_.push_back({p->code, std::move(value)});
  }
  return out;
}

Multiaddr Multiaddr::from_bytes(std::span<const uint8_t> bytes) {
  Multiaddr out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    uint64_t code = read_uvarint(bytes, pos);
    const ProtoInfo* p = find_by_code(code);
    if (!p) throw DecodeError("multiaddr: unknown protocol code " + std::to_string(code));
    // Fixed-size protocols take their size from the table; length-prefixed ones read a varint
    // length first.
    size_t len = p->size >= 0 ? static_cast<size_t>(p->size) : 0;
    if (p->size < 0) {
      uint64_t l = read_uvarint(bytes, pos);
      // Rejecting lengths larger than the input before narrowing keeps a large 64-bit length from
      // wrapping into a small size_t.
      if (l > bytes.size()) throw DecodeError("multiaddr: truncated value");
      len = static_cast<size_t>(l);
    }
    if (bytes.size() - pos < len) throw DecodeError("multiaddr: truncated value");
    Bytes value(bytes.begin() + pos, bytes.begin() + pos + len);
    pos += len;
    check_value(*p, value);
    out.components_.push_back({p->code, std::move(value)});
  }
  return out;
}

Multiaddr Multiaddr::ip4_udp_quic(std::array<uint8_t, 4> addr, uint16_t port) {
  Multiaddr out;
  out.components_.push_back({Protocol::ip4, Bytes(addr.begin(), addr.end())});
  out.components_.push_back({Protocol::udp, Bytes{uint8_t(port >> 8), uint8_t(port & 0xff)}});
  out.components_.push_back({Protocol::quic_v1, {}});
  return out;
}

Multiaddr Multiaddr::ip6_udp_quic(std::array<uint8_t, 16> addr, uint16_t port) {
  Multiaddr out;
  out.components_.push_back({Protocol::ip6, Bytes(addr.begin(), addr.end())});
  out.components_.push_back({Protocol::udp, Bytes{uint8_t(port >> 8), uint8_t(port & 0xff)}});
  out.components_.push_back({Protocol::quic_v1, {}});
  return out;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    append_uvarint(out, static_cast<uint64_t>(c.protocol));
    const ProtoInfo* p = find_by_code(static_cast<uint64_t>(c.protocol));
    // Only length-prefixed protocols get a length, mirroring from_bytes.
    if (p && p->size < 0) append_uvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += protocol_name(c.protocol);
    // quic-v1 prints no value segment, matching parse, which reads none for it.
    if (c.protocol != Protocol::quic_v1) {
      out += '/';
      out += c.value_text();
    }
  }
  return out;
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& tail) const {
  Multiaddr out = *this;
  out.components_.insert(out.components_.end(), tail.components_.begin(), tail.components_.end());
  return out;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& peer) const {
  Multiaddr out = *this;
  out.components_.push_back({Protocol::p2p, peer.bytes()});
  return out;
}

// Searches from the end, so the last p2p component wins: /p2p/A/p2p/B yields B.
std::optional<PeerId> Multiaddr::peer_id() const {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it)
    if (it->protocol == Protocol::p2p) return PeerId::from_bytes(it->value);
  return std::nullopt;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr out = *this;
  while (!out.components_.empty() && out.components_.back().protocol == Protocol::p2p)
    out.components_.pop_back();
  return out;
}

}  // namespace libp2p
