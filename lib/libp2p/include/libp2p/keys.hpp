// Ed25519 key pairs and the libp2p protobuf key encodings (libp2p specs: peer-ids/peer-ids.md).
//
//   message PublicKey  { required KeyType Type = 1; required bytes Data = 2; }
//   message PrivateKey { required KeyType Type = 1; required bytes Data = 2; }
//   KeyType: RSA 0, Ed25519 1, Secp256k1 2, ECDSA 3.
// An Ed25519 private key's Data is the 32-byte seed followed by the 32-byte public key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace libp2p {

using Bytes = std::vector<uint8_t>;

// A decoding or validation failure of libp2p data (keys, peer ids, multiaddrs).
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class KeyType : uint8_t { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };

// An Ed25519 key pair. The secret seed is wiped when the pair goes away.
class Ed25519Keypair {
 public:
  // A new key pair from the operating system's secure random source.
  static Ed25519Keypair generate();
  // The key pair of a 32-byte seed.
  static Ed25519Keypair from_seed(std::span<const uint8_t, 32> seed);

  Ed25519Keypair(const Ed25519Keypair&);
  Ed25519Keypair& operator=(const Ed25519Keypair&);
  ~Ed25519Keypair();

  const std::array<uint8_t, 32>& public_key() const { return public_; }
  const std::array<uint8_t, 32>& seed() const { return seed_; }

  // A 64-byte Ed25519 signature of `message` (RFC 8032).
  Bytes sign(std::span<const uint8_t> message) const;

 private:
  Ed25519Keypair() = default;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
};

// Verifies an Ed25519 signature.
bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

// 0x08 0x01 0x12 0x20 followed by the public key (36 bytes).
Bytes encode_public_key(const std::array<uint8_t, 32>& ed25519_public);
// 0x08 0x01 0x12 0x40, seed, public key (68 bytes).
Bytes encode_private_key(const Ed25519Keypair& kp);
// Decodes a PrivateKey protobuf: fields in any order, unknown fields skipped, Ed25519 only, 64-byte
// Data whose public half must belong to its seed. Throws DecodeError. Wipes its own copies of the seed.
Ed25519Keypair decode_private_key(std::span<const uint8_t> bytes);

// A decoded PublicKey protobuf (any key type; Data kept as given).
struct PublicKey {
  KeyType type;
  Bytes data;
};
// Decodes a PublicKey protobuf (fields in any order, unknown fields skipped). Throws DecodeError.
PublicKey decode_public_key(std::span<const uint8_t> bytes);
// The protobuf encoding of a decoded key (Type then Data).
Bytes encode_public_key(const PublicKey& key);

}  // namespace libp2p
