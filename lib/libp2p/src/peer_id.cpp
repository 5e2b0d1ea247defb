/*
 * Builds, checks and prints peer ids held as multihash bytes. A protobuf-encoded public key of at
 * most 42 bytes is kept whole behind a 0x00 code byte and a length byte, while a longer one is
 * replaced by its SHA-256 behind 0x12 0x20. from_bytes is the one validating path, and parse
 * reaches it after base58 decoding. public_key recovers a key only from the inline form.
 */
#include "libp2p/peer_id.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "libp2p/base58.hpp"

namespace libp2p {

PeerId PeerId::from_public_key_proto(std::span<const uint8_t> encoded) {
  PeerId id;
  // Example: a 36-byte key encoding becomes 38 bytes, 0x00 0x24 then the key, while 43 bytes take
  // the hash branch and give 34 bytes.
  if (encoded.size() <= 42) {
    // Sized first, then filled: GCC 12 at -O3 reports a false out-of-bounds memcpy for an insert
    // after a braced two-byte start (-Warray-bounds).
    id.bytes_.assign(2 + encoded.size(), 0);
    id.bytes_[1] = static_cast<uint8_t>(encoded.size());
    std::copy(encoded.begin(), encoded.end(), id.bytes_.begin() + 2);
  } else {
    uint8_t md[32];
    unsigned int len = 0;
    EVP_Digest(encoded.data(), encoded.size(), md, &len, EVP_sha256(), nullptr);
    id.bytes_ = {0x12, 0x20};
    id.bytes_.insert(id.bytes_.end(), md, md + 32);
  }
  return id;
}

PeerId PeerId::from_ed25519(const std::array<uint8_t, 32>& public_key) {
  return from_public_key_proto(encode_public_key(public_key));
}

PeerId PeerId::from_bytes(std::span<const uint8_t> mh) {
  if (mh.size() < 2) throw DecodeError("peer id: too short");
  if (mh[0] == 0x00) {
    size_t len = mh[1];
    if (len > 42 || mh.size() != 2 + len) throw DecodeError("peer id: invalid identity multihash length");
    // Called only for its throw: the decoded key is discarded, but a payload that is not a key
    // rejects the id.
    decode_public_key(mh.subspan(2));  // must hold a public key
  } else if (mh[0] == 0x12) {
    if (mh[1] != 0x20 || mh.size() != 34) throw DecodeError("peer id: invalid sha2-256 multihash length");
  } else {
    throw DecodeError("peer id: unsupported multihash code");
  }
  PeerId id;
  id.bytes_.assign(mh.begin(), mh.end());
  return id;
}

PeerId PeerId::parse(std::string_view text) {
  // Only the legacy base58btc form: "Qm..." (SHA-256) and "1..." / "12D3KooW..." (identity).
  if (text.empty()) throw DecodeError("peer id: empty");
  auto bytes = base58_decode(text);
  if (!bytes) throw DecodeError("peer id: invalid base58");
  return from_bytes(*bytes);
}

std::string PeerId::to_base58() const {
  return base58_encode(bytes_);
}

std::optional<PublicKey> PeerId::public_key() const {
  if (bytes_.size() < 2 || bytes_[0] != 0x00) return std::nullopt;
  return decode_public_key(std::span(bytes_).subspan(2));
}

}  // namespace libp2p
