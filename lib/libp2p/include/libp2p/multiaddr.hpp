// Multiaddresses (multiformats/multiaddr): self-describing network addresses such as
// "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3KooW...". The binary form is a sequence of
// (varint protocol code, value) pairs; values are fixed-size for ip4/ip6/tcp/udp, empty for
// quic-v1, and varint-length-prefixed for dns/dns4/dns6 (UTF-8 name) and p2p (peer id multihash).
// Only the protocols listed in `Protocol` are understood; anything else is a parse error.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/keys.hpp"
#include "libp2p/peer_id.hpp"

namespace libp2p {

// Multicodec codes of the supported protocols.
enum class Protocol : uint32_t {
  ip4 = 0x04,
  tcp = 0x06,
  ip6 = 0x29,
  dns = 0x35,
  dns4 = 0x36,
  dns6 = 0x37,
  udp = 0x0111,
  p2p = 0x01a5,
  quic_v1 = 0x01cd,
};

// The text name of a protocol ("ip4", "quic-v1", ...).
std::string_view protocol_name(Protocol p);

// One component: a protocol and its binary value.
struct MultiaddrComponent {
  Protocol protocol;
  Bytes value;  // binary form: 4 or 16 address bytes, 2 port bytes (big endian), name, multihash

  // The text form of the value ("127.0.0.1", "4001", the base58 peer id, ...); empty for quic-v1.
  std::string value_text() const;
  auto operator<=>(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty address ("")

  // Parses the text form; throws DecodeError naming the offending part.
  static Multiaddr parse(std::string_view text);
  // Parses the binary form; throws DecodeError.
  static Multiaddr from_bytes(std::span<const uint8_t> bytes);
  // "/ip4/<a.b.c.d>/udp/<port>/quic-v1".
  static Multiaddr ip4_udp_quic(std::array<uint8_t, 4> addr, uint16_t port);
  static Multiaddr ip6_udp_quic(std::array<uint8_t, 16> addr, uint16_t port);

  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  Bytes to_bytes() const;
  std::string to_string() const;

  // This address followed by the components of `tail`.
  Multiaddr encapsulate(const Multiaddr& tail) const;
  // This address followed by /p2p/<peer>.
  Multiaddr with_peer_id(const PeerId& peer) const;
  // The peer id of the last /p2p/ component, if any.
  std::optional<PeerId> peer_id() const;
  // This address without its trailing /p2p/ components.
  Multiaddr without_peer_id() const;

  auto operator<=>(const Multiaddr&) const = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::Multiaddr> {
  size_t operator()(const libp2p::Multiaddr& a) const noexcept {
    auto b = a.to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
