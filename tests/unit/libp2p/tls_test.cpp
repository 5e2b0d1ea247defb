#include <gtest/gtest.h>

#include "libp2p/peer_id.hpp"
#include "tls.hpp"

namespace {

using libp2p::detail::CertFlaw;

std::string verify(const libp2p::Ed25519Keypair& kp, CertFlaw flaw) {
  libp2p::detail::TlsCredentials creds(kp, flaw);
  auto der = creds.certificate_der();
  gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
  try {
    auto peer = libp2p::detail::verify_peer_certificates(std::span<const gnutls_datum_t>(&d, 1));
    return peer == libp2p::PeerId::from_ed25519(kp.public_key()) ? "ok" : "wrong peer";
  } catch (const libp2p::DecodeError& e) {
    return e.what();
  }
}

TEST(Libp2pTls, OwnCertificateVerifiesAndFlawsAreNamed) {
  auto kp = libp2p::Ed25519Keypair::generate();
  EXPECT_EQ(verify(kp, CertFlaw::none), "ok");
  EXPECT_EQ(verify(kp, CertFlaw::no_extension), "peer certificate lacks the libp2p public key extension");
  EXPECT_EQ(verify(kp, CertFlaw::bad_signature), "libp2p extension: host key signature is invalid");
  EXPECT_EQ(verify(kp, CertFlaw::bad_self_signature), "peer certificate self-signature is invalid");
  EXPECT_EQ(verify(kp, CertFlaw::expired), "peer certificate is not valid at this time");
}

TEST(Libp2pTls, ChainMustHoldExactlyOneCertificate) {
  auto kp = libp2p::Ed25519Keypair::generate();
  libp2p::detail::TlsCredentials creds(kp);
  auto der = creds.certificate_der();
  gnutls_datum_t d[2] = {{der.data(), static_cast<unsigned>(der.size())},
                         {der.data(), static_cast<unsigned>(der.size())}};
  EXPECT_THROW(libp2p::detail::verify_peer_certificates(std::span<const gnutls_datum_t>(d, 2)),
               libp2p::DecodeError);
  EXPECT_THROW(libp2p::detail::verify_peer_certificates(std::span<const gnutls_datum_t>(d, 0)),
               libp2p::DecodeError);
  libp2p::Bytes garbage(100, 0x30);
  gnutls_datum_t g{garbage.data(), 100};
  EXPECT_THROW(libp2p::detail::verify_peer_certificates(std::span<const gnutls_datum_t>(&g, 1)),
               libp2p::DecodeError);
}

}  // namespace
