// identity.proto (libp2p PrivateKey protobuf, libp2p/keys.hpp): decode_private_key refuses with a
// DecodeError or gives a key pair whose public half belongs to its seed; the pair encodes to the
// canonical 68 bytes, which decode to the same pair, and its peer id can be taken. The PublicKey
// decoder shares the protobuf reader and is run on the same bytes.
#include "check.hpp"
#include "libp2p/keys.hpp"
#include "libp2p/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  try {
    auto kp = libp2p::decode_private_key(in);
    FUZZ_CHECK(libp2p::Ed25519Keypair::from_seed(kp.seed()).public_key() == kp.public_key());
    const auto encoded = libp2p::encode_private_key(kp);
    FUZZ_CHECK(encoded.size() == 68);
    auto again = libp2p::decode_private_key(encoded);
    FUZZ_CHECK(again.seed() == kp.seed() && again.public_key() == kp.public_key());
    (void)libp2p::PeerId::from_ed25519(kp.public_key()).to_base58();
  } catch (const libp2p::DecodeError&) {
  }
  try {
    auto key = libp2p::decode_public_key(in);
    const auto encoded = libp2p::encode_public_key(key);
    auto again = libp2p::decode_public_key(encoded);
    FUZZ_CHECK(again.type == key.type && again.data == key.data);
  } catch (const libp2p::DecodeError&) {
  }
  return 0;
}
