/*
 * Checks Ed25519 keys built from a fixed seed, their private-key encoding and its refusals, the
 * peer ids derived from them, and base58 text. Every key comes from pinned_seed, so the expected
 * public key and peer-id prefix stay the same from run to run.
 */
#include <gtest/gtest.h>

#include "libp2p/base58.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/peer_id.hpp"

namespace {

// Lowercase hex, two characters per byte, high nibble first: 0xac gives "ac".
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Seed bytes are 1 through 32, so every test here works with the same fixed key.
std::array<uint8_t, 32> pinned_seed() {
  std::array<uint8_t, 32> s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i + 1);
  return s;
}

TEST(Keys, PinnedSeedGivesKnownPublicKeyAndRoundTrips) {
  auto kp = libp2p::Ed25519Keypair::from_seed(pinned_seed());
  EXPECT_EQ(hex(kp.public_key()), "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664");
  auto enc = libp2p::encode_private_key(kp);
  // 68 bytes are four bytes of field headers followed by 64 bytes of key data; the reordered case
  // below relies on this split when it copies from offset 4.
  ASSERT_EQ(enc.size(), 68u);
  auto back = libp2p::decode_private_key(enc);
  EXPECT_EQ(back.public_key(), kp.public_key());
  auto sig = kp.sign(std::vector<uint8_t>{1, 2, 3});
  EXPECT_TRUE(libp2p::ed25519_verify(kp.public_key(), std::vector<uint8_t>{1, 2, 3}, sig));
  EXPECT_FALSE(libp2p::ed25519_verify(kp.public_key(), std::vector<uint8_t>{1, 2, 4}, sig));
}

TEST(Keys, PrivateKeyDecodingRefusals) {
  auto good = libp2p::encode_private_key(libp2p::Ed25519Keypair::from_seed(pinned_seed()));
  auto mismatched = good;
  // Flipping the last byte leaves the key data no longer consistent, and decoding must refuse it.
  mismatched.back() ^= 1;
  auto rsa = good;
  // Index 1 holds the key-type value; 0 is a type the decoder does not accept.
  rsa[1] = 0;
  // The cases are empty input, input cut inside the key data at 40 bytes, the altered key and the
  // wrong type.
  std::vector<std::vector<uint8_t>> bad = {{}, {good.begin(), good.begin() + 40}, mismatched, rsa};
  for (auto& b : bad) EXPECT_THROW(libp2p::decode_private_key(b), libp2p::DecodeError);
  // Fields in the other order plus an unknown varint field are accepted.
  std::vector<uint8_t> reordered{0x12, 0x40};
  reordered.insert(reordered.end(), good.begin() + 4, good.end());
  // As protobuf fields, 0x18 0x05 is field 3 as a varint with value 5, which the decoder does not
  // know, and 0x08 0x01 is the type field, placed last.
  reordered.insert(reordered.end(), {0x18, 0x05, 0x08, 0x01});
  EXPECT_NO_THROW(libp2p::decode_private_key(reordered));
}

TEST(PeerId, Ed25519IdsAreIdentityMultihashesInBase58) {
  auto kp = libp2p::Ed25519Keypair::from_seed(pinned_seed());
  auto id = libp2p::PeerId::from_ed25519(kp.public_key());
  // 38 bytes are a two-byte identity-multihash header (code 0, length 36) and a 36-byte encoded
  // public key made of 4 header bytes and 32 key bytes.
  ASSERT_EQ(id.bytes().size(), 38u);
  std::string text = id.to_base58();
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(text.rfind("12D3KooW", 0), 0u);
  EXPECT_EQ(libp2p::PeerId::parse(text), id);
  // '0' is not in the base58 alphabet, so the text cannot decode.
  EXPECT_THROW(libp2p::PeerId::parse("12D3KooW0"), libp2p::DecodeError);
  EXPECT_THROW(libp2p::PeerId::parse(""), libp2p::DecodeError);
}

TEST(Base58, LeadingZerosAndRoundTrip) {
  std::vector<uint8_t> b{0, 0, 1, 2, 255};
  auto s = libp2p::base58_encode(b);
  // Each leading zero byte becomes one '1' character, so two zeros give "11".
  EXPECT_EQ(s.substr(0, 2), "11");
  EXPECT_EQ(*libp2p::base58_decode(s), b);
  EXPECT_EQ(libp2p::base58_encode(std::vector<uint8_t>{}), "");
  // None of these four characters is in the base58 alphabet, so decoding gives an empty result
  // instead of throwing.
  EXPECT_FALSE(libp2p::base58_decode("0OIl"));
}

}  // namespace
