/*
 * Handles Ed25519 identity keys through OpenSSL and their protobuf key encoding. An Ed25519Keypair
 * holds only a 32-byte seed and the public key derived from it. Each signing rebuilds an OpenSSL
 * key from that seed, and the seed is wiped when a keypair is destroyed and wherever a temporary
 * copy is made. Encoding writes a fixed two-field message (type, then data) by hand. Decoding goes
 * through read_key_fields, which tolerates unknown fields and any field order, before
 * decode_private_key and decode_public_key check the type and length.
 */
#include "libp2p/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

namespace libp2p {

namespace {

// Deleters for unique_ptr, so OpenSSL objects are freed on every exit path, including the throws
// below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Loads the seed as a raw Ed25519 private key and throws instead of returning null, so callers
// never test the pointer.
PkeyPtr private_pkey(const std::array<uint8_t, 32>& seed) {
  PkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!p) throw std::runtime_error("ed25519: cannot load private key");
  return p;
}

// Reads a protobuf varint; throws on truncation or overflow.
uint64_t read_varint(std::span<const uint8_t> b, size_t& pos) {
  uint64_t v = 0;
  // At most ten bytes are read (shifts 0, 7, up to 63); an eleventh byte that still has its
  // continuation bit set throws. Example: 0x96 0x01 gives 0x16 | 1 << 7 = 150.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) throw DecodeError("protobuf: truncated varint");
    uint8_t byte = b[pos++];
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
  throw DecodeError("protobuf: varint too long");
}

// The two fields of a key message; unknown fields skipped (proto2 wire format).
struct KeyFields {
  std::optional<uint64_t> type;
  std::optional<std::span<const uint8_t>> data;
};

KeyFields read_key_fields(std::span<const uint8_t> b) {
  KeyFields f;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t key = read_varint(b, pos);
    // A field key packs the field number and wire type as field << 3 | wire, so 0x12 is field 2
    // with wire type 2.
    uint64_t field = key >> 3;
    uint32_t wire = key & 7;
    if (field == 0) throw DecodeError("protobuf: invalid field number 0");
    switch (wire) {
      case 0: {
        uint64_t v = read_varint(b, pos);
        // A repeated field overwrites the earlier value, so the last occurrence wins; field 2
        // behaves the same way.
        if (field == 1) f.type = v;
        break;
      }
      case 1:
        if (b.size() - pos < 8) throw DecodeError("protobuf: truncated fixed64");
        pos += 8;
        break;
      case 2: {
        uint64_t len = read_varint(b, pos);
        // The length is compared against the bytes left rather than against pos + len, so a huge
        // length cannot wrap around.
        if (len > b.size() - pos) throw DecodeError("protobuf: truncated length-delimited field");
        auto chunk = b.subspan(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        if (field == 2) f.data = chunk;
        break;
      }
      case 5:
        if (b.size() - pos < 4) throw DecodeError("protobuf: truncated fixed32");
        pos += 4;
        break;
      // Wire types 3 and 4 (groups), 6 and 7 are rejected.
      default:
        throw DecodeError("protobuf: invalid wire type " + std::to_string(wire));
    }
  }
  // Both fields are required, which lets callers dereference type and data without checking them.
  if (!f.type) throw DecodeError("protobuf: missing key type");
  if (!f.data) throw DecodeError("protobuf: missing key data");
  return f;
}

}  // namespace

Ed25519Keypair Ed25519Keypair::generate() {
  std::array<uint8_t, 32> seed;
  // The local seed is wiped once from_seed has copied it into the keypair.
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    throw std::runtime_error("ed25519: no secure random bytes");
  auto kp = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Ed25519Keypair Ed25519Keypair::from_seed(std::span<const uint8_t, 32> seed) {
  Ed25519Keypair kp;
  std::copy(seed.begin(), seed.end(), kp.seed_.begin());
  auto p = private_pkey(kp.seed_);
  size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), kp.public_.data(), &len) != 1 || len != 32)
    throw std::runtime_error("ed25519: cannot derive public key");
  return kp;
}

Ed25519Keypair::Ed25519Keypair(const Ed25519Keypair&) = default;
Ed25519Keypair& Ed25519Keypair::operator=(const Ed25519Keypair& o) {
  seed_ = o.seed_;
  public_ = o.public_;
  return *this;
}
Ed25519Keypair::~Ed25519Keypair() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

Bytes Ed25519Keypair::sign(std::span<const uint8_t> message) const {
  // The OpenSSL key is rebuilt from the seed on every call and freed on return. Ed25519 takes no
  // digest, hence the null digest and the one-shot EVP_DigestSign.
  auto p = private_pkey(seed_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    throw std::runtime_error("ed25519: signing failed");
  return sig;
}

bool ed25519_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  // Every failure, including a malformed public key, yields false rather than an exception.
  if (signature.size() != 64) return false;
  PkeyPtr p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!p) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes encode_public_key(const std::array<uint8_t, 32>& pub) {
  // A fixed header in the layout read_key_fields parses: key 0x08 (field 1, varint) with the type
  // value, then key 0x12 (field 2, length-delimited) with length 0x20, followed by the 32
  // public-key bytes.
  Bytes out{0x08, 0x01, 0x12, 0x20};
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

Bytes encode_private_key(const Ed25519Keypair& kp) {
  // The 64-byte data is the seed followed by the public key, the layout decode_private_key checks.
  Bytes out{0x08, 0x01, 0x12, 0x40};
  out.insert(out.end(), kp.seed().begin(), kp.seed().end());
  out.insert(out.end(), kp.public_key().begin(), kp.public_key().end());
  return out;
}

Ed25519Keypair decode_private_key(std::span<const uint8_t> bytes) {
  KeyFields f = read_key_fields(bytes);
  if (*f.type != static_cast<uint64_t>(KeyType::ed25519))
    throw DecodeError("unsupported key type " + std::to_string(*f.type) + ": only Ed25519 is accepted");
  if (f.data->size() != 64)
    throw DecodeError("Ed25519 keypair: invalid length " + std::to_string(f.data->size()) + ", expected 64");
  std::array<uint8_t, 32> seed;
  std::copy(f.data->begin(), f.data->begin() + 32, seed.begin());
  Ed25519Keypair kp = Ed25519Keypair::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  // The stored public half must equal the one derived from the seed; CRYPTO_memcmp compares them
  // in constant time.
  if (CRYPTO_memcmp(kp.public_key().data(), f.data->data() + 32, 32) != 0)
    throw DecodeError("Ed25519 keypair: public key does not match the secret key");
  return kp;
}

PublicKey decode_public_key(std::span<const uint8_t> bytes) {
  KeyFields f = read_key_fields(bytes);
  // Any type up to 3 is accepted, but only Ed25519 data has its length checked.
  if (*f.type > 3) throw DecodeError("unknown key type " + std::to_string(*f.type));
  PublicKey k{static_cast<KeyType>(*f.type), Bytes(f.data->begin(), f.data->end())};
  if (k.type == KeyType::ed25519 && k.data.size() != 32)
    throw DecodeError("Ed25519 public key: invalid length");
  return k;
}

Bytes encode_public_key(const PublicKey& key) {
  // The type is written as one byte, which is a valid varint while it stays below 0x80. The length
  // follows as a varint, low seven bits first. Example: 300 bytes of data give 0xAC 0x02.
  Bytes out{0x08, static_cast<uint8_t>(key.type), 0x12};
  size_t n = key.data.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), key.data.begin(), key.data.end());
  return out;
}

}  // namespace libp2p
