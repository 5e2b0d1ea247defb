// The libp2p TLS certificate's public key extension (lib/libp2p/src/tls.hpp, libp2p specs
// tls/tls.md). The input is read twice: as the extension's DER value, which read_signed_key refuses
// with a DecodeError or splits into two views inside it, whose host key then decodes (or is
// refused) like any PublicKey; and as a whole DER certificate, which verify_peer_certificates
// refuses with a DecodeError or turns into a peer id.
#include "check.hpp"
#include "libp2p/keys.hpp"
#include "tls.hpp"

namespace {

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::bytes(data, size);
  try {
    auto [key_proto, signature] = libp2p::detail::read_signed_key(in);
    FUZZ_CHECK(inside(key_proto, in) && inside(signature, in));
    FUZZ_CHECK(key_proto.data() + key_proto.size() <= signature.data());
    auto key = libp2p::decode_public_key(key_proto);
    FUZZ_CHECK(libp2p::decode_public_key(libp2p::encode_public_key(key)).data == key.data);
    if (key.type == libp2p::KeyType::ed25519 && key.data.size() == 32) {
      (void)libp2p::PeerId::from_public_key_proto(key_proto);
      (void)libp2p::ed25519_verify(std::span<const uint8_t, 32>(key.data.data(), 32), in, signature);
    }
  } catch (const libp2p::DecodeError&) {
  }
  try {
    gnutls_datum_t cert{const_cast<uint8_t*>(data), static_cast<unsigned>(size)};
    (void)libp2p::detail::verify_peer_certificates(std::span<const gnutls_datum_t>(&cert, 1));
  } catch (const libp2p::DecodeError&) {
  }
  return 0;
}
