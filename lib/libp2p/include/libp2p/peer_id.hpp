// libp2p peer ids (libp2p specs: peer-ids/peer-ids.md): the multihash of the protobuf public key,
// the identity multihash (code 0x00) when the encoding is at most 42 bytes, SHA-256 (0x12) above.
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/keys.hpp"

namespace libp2p {

class PeerId {
 public:
  // The peer id of a protobuf-encoded public key of any type.
  static PeerId from_public_key_proto(std::span<const uint8_t> encoded);
  static PeerId from_ed25519(const std::array<uint8_t, 32>& public_key);
  // The multihash bytes of a peer id; throws DecodeError unless they are an identity multihash of a
  // decodable public key (at most 42 bytes) or a SHA-256 multihash.
  static PeerId from_bytes(std::span<const uint8_t> multihash);
  // Parses the base58 text form ("12D3KooW...", "Qm..."); throws DecodeError.
  static PeerId parse(std::string_view base58);

  const Bytes& bytes() const { return bytes_; }
  std::string to_base58() const;
  // For identity-multihash ids: the public key embedded in them.
  std::optional<PublicKey> public_key() const;

  auto operator<=>(const PeerId&) const = default;

 private:
  Bytes bytes_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::PeerId> {
  size_t operator()(const libp2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(p.bytes().data()), p.bytes().size()));
  }
};
