// The libp2p TLS handshake's certificates (libp2p specs: tls/tls.md). Each side presents one
// self-signed X.509 certificate for a fresh ECDSA P-256 key; it carries the libp2p public key
// extension (OID 1.3.6.1.4.1.53594.1.1)
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// where publicKey is the protobuf-encoded host key and signature is the host key's signature over
// "libp2p-tls-handshake:" followed by the DER SubjectPublicKeyInfo of the certificate key. The peer
// id of the remote side is derived from that host key.
#pragma once

#include <gnutls/gnutls.h>

#include <span>
#include <utility>

#include "libp2p/keys.hpp"
#include "libp2p/peer_id.hpp"

namespace libp2p::detail {

// Ways to spoil our own certificate, for tests of the verifying side.
enum class CertFlaw { none, no_extension, bad_signature, bad_self_signature, expired };

// Tests of the verifying side make every swarm created afterwards present a flawed certificate.
void set_test_certificate_flaw(CertFlaw flaw);
CertFlaw test_certificate_flaw();

// Our certificate, its key and the GnuTLS credentials that present them. Shared by every
// connection of one swarm.
class TlsCredentials {
 public:
  explicit TlsCredentials(const Ed25519Keypair& host, CertFlaw flaw = CertFlaw::none);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  gnutls_certificate_credentials_t get() const { return cred_; }
  // TLS 1.3 with the AEAD suites QUIC uses (RFC 9001 section 5.3). Parsed once here: a parsed
  // priority cache costs some 8 KiB, which every pending dial would otherwise hold.
  gnutls_priority_t priority() const { return priority_; }
  const Bytes& certificate_der() const { return der_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  Bytes der_;
};

// Checks a peer's certificate chain as the libp2p TLS handshake requires (exactly one certificate,
// valid now, a valid self-signature, the extension present once with a valid host-key signature)
// and returns the peer id of its host key. Throws DecodeError with the reason.
PeerId verify_peer_certificates(std::span<const gnutls_datum_t> chain);

// The extension's SignedKey read from its DER value: the protobuf host key and the signature, as
// views into `ext`. Throws DecodeError.
std::pair<std::span<const uint8_t>, std::span<const uint8_t>> read_signed_key(std::span<const uint8_t> ext);

}  // namespace libp2p::detail
