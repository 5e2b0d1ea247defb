/*
 * Builds and checks the certificates of the libp2p TLS handshake with GnuTLS. TlsCredentials
 * generates a P-256 key and a self-signed certificate, signs the certificate key's
 * SubjectPublicKeyInfo with the host key, and stores that signature in the libp2p extension; a
 * CertFlaw spoils one step of this. verify_peer_certificates does the same steps in reverse: it
 * checks the validity window and the self-signature, reads the extension's DER with der_read, and
 * checks the host key's signature over the same message. Small RAII wrappers free each GnuTLS
 * object, and check() turns negative GnuTLS codes into DecodeError.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace libp2p::detail {

namespace {

constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// GnuTLS reports failure with negative codes; the message combines the step name with
// gnutls_strerror's text.
void check(int rv, const char* what) {
  if (rv < 0) throw DecodeError(std::string(what) + ": " + gnutls_strerror(rv));
}

struct Crt {
  gnutls_x509_crt_t p = nullptr;
  Crt() { check(gnutls_x509_crt_init(&p), "x509 init"); }
  ~Crt() { gnutls_x509_crt_deinit(p); }
};
struct PrivKey {
  gnutls_x509_privkey_t p = nullptr;
  PrivKey() { check(gnutls_x509_privkey_init(&p), "key init"); }
  ~PrivKey() { gnutls_x509_privkey_deinit(p); }
};
struct PubKey {
  gnutls_pubkey_t p = nullptr;
  PubKey() { check(gnutls_pubkey_init(&p), "pubkey init"); }
  ~PubKey() { gnutls_pubkey_deinit(p); }
};
// Holds memory allocated by GnuTLS, freed with gnutls_free when the wrapper goes away.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::span<const uint8_t> span() const { return {d.data, d.size}; }
};

// The certificate key as DER SubjectPublicKeyInfo. Both signing and verifying build their message
// from this export, so both sides sign the same bytes.
Bytes spki_of(gnutls_x509_crt_t crt) {
  PubKey pub;
  check(gnutls_pubkey_import_x509(pub.p, crt, 0), "certificate key");
  Datum d;
  check(gnutls_pubkey_export2(pub.p, GNUTLS_X509_FMT_DER, &d.d), "certificate key export");
  return Bytes(d.d.data, d.d.data + d.d.size);
}

// Short form below 0x80, otherwise 0x81 or 0x82 followed by the length bytes: 200 becomes 81 C8,
// 300 becomes 82 01 2C.
void der_append_length(Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
  }
}

void der_append(Bytes& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  der_append_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Two OCTET STRINGs (tag 0x04) inside a SEQUENCE (tag 0x30), which is the SignedKey layout.
Bytes signed_key(std::span<const uint8_t> pubkey_proto, std::span<const uint8_t> signature) {
  Bytes inner;
  der_append(inner, 0x04, pubkey_proto);
  der_append(inner, 0x04, signature);
  Bytes out;
  der_append(out, 0x30, inner);
  return out;
}

// Reads one DER element with the given tag at `pos` (definite lengths up to 4 bytes).
std::span<const uint8_t> der_read(std::span<const uint8_t> in, size_t& pos, uint8_t tag) {
  // The tag byte and the first length byte must both be present before either is read.
  if (pos + 2 > in.size() || in[pos] != tag) throw DecodeError("libp2p extension: malformed DER");
  size_t len = in[pos + 1];
  pos += 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // n == 0 is rejected because DER has no indefinite form here. Example: 81 C8 gives n = 1 and
    // len = 200.
    if (n == 0 || n > 4 || pos + n > in.size()) throw DecodeError("libp2p extension: malformed DER length");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
  }
  // Compared as a difference, which cannot overflow because pos never passes in.size().
  if (len > in.size() - pos) throw DecodeError("libp2p extension: truncated DER");
  auto out = in.subspan(pos, len);
  pos += len;
  return out;
}

Bytes signature_message(std::span<const uint8_t> spki) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

std::atomic<CertFlaw> g_test_flaw{CertFlaw::none};

}  // namespace

void set_test_certificate_flaw(CertFlaw flaw) {
  g_test_flaw = flaw;
}
CertFlaw test_certificate_flaw() {
  return g_test_flaw;
}

TlsCredentials::TlsCredentials(const Ed25519Keypair& host, CertFlaw flaw) {
  PrivKey key;
  check(gnutls_x509_privkey_generate(key.p, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                     0),
        "certificate key generation");
  Crt crt;
  check(gnutls_x509_crt_set_version(crt.p, 3), "certificate version");
  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
  // Clearing the top bit keeps the DER INTEGER serial positive.
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(crt.p, serial, sizeof serial), "serial");
  time_t now = time(nullptr);
  // The expired flaw sets a window that ended an hour ago. Otherwise the certificate is valid from
  // an hour ago, to tolerate clock skew, for ten years.
  if (flaw == CertFlaw::expired) {
    check(gnutls_x509_crt_set_activation_time(crt.p, now - 7200), "validity");
    check(gnutls_x509_crt_set_expiration_time(crt.p, now - 3600), "validity");
  } else {
    check(gnutls_x509_crt_set_activation_time(crt.p, now - 3600), "validity");
    check(gnutls_x509_crt_set_expiration_time(crt.p, now + 10 * 365 * 86400), "validity");
  }
  check(gnutls_x509_crt_set_key(crt.p, key.p), "certificate key");
  if (flaw != CertFlaw::no_extension) {
    Bytes msg = signature_message(spki_of(crt.p));
    Bytes sig = host.sign(msg);
    // Flipping one bit makes the host-key signature fail verification while the extension still
    // parses.
    if (flaw == CertFlaw::bad_signature) sig[0] ^= 0x01;
    Bytes ext = signed_key(encode_public_key(host.public_key()), sig);
    check(gnutls_x509_crt_set_extension_by_oid(crt.p, kExtensionOid, ext.data(), ext.size(), 1), "extension");
  }
  check(gnutls_x509_crt_sign2(crt.p, crt.p, key.p, GNUTLS_DIG_SHA256, 0), "certificate signing");
  Datum der;
  check(gnutls_x509_crt_export2(crt.p, GNUTLS_X509_FMT_DER, &der.d), "certificate export");
  der_.assign(der.d.data, der.d.data + der.d.size);
  // Tampered after export, so the self-signature check in verify_peer_certificates rejects it.
  if (flaw == CertFlaw::bad_self_signature) {
    der_[der_.size() - 3] ^= 0x01;  // inside the signature value at the end
  }
  check(gnutls_certificate_allocate_credentials(&cred_), "credentials");
  gnutls_datum_t cert_datum{der_.data(), static_cast<unsigned>(der_.size())};
  Datum key_der;
  check(gnutls_x509_privkey_export2(key.p, GNUTLS_X509_FMT_DER, &key_der.d), "key export");
  int rv =
      gnutls_certificate_set_x509_key_mem2(cred_, &cert_datum, &key_der.d, GNUTLS_X509_FMT_DER, nullptr, 0);
  // The private key's DER is zeroed before Datum frees it, once GnuTLS has taken its copy.
  gnutls_memset(key_der.d.data, 0, key_der.d.size);
  // If the constructor throws, the destructor does not run, so cred_ is freed here before check
  // throws.
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred_);
    check(rv, "credentials key");
  }
  // AES-128-GCM first, and as a server in our order rather than the client's: packet protection
  // is most of a bulk transfer's crypto cost, and AES-GCM runs on the AES and carry-less multiply
  // instructions where ChaCha20-Poly1305 has none (a js-libp2p client lists ChaCha20 first).
  // Every TLS 1.3 peer supports AES-128-GCM (RFC 8446 section 9.1).
  rv = gnutls_priority_init(&priority_,
                            "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                            "+CHACHA20-POLY1305:%SERVER_PRECEDENCE",
                            nullptr);
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred_);
    check(rv, "priorities");
  }
}

TlsCredentials::~TlsCredentials() {
  if (priority_) gnutls_priority_deinit(priority_);
  gnutls_certificate_free_credentials(cred_);
}

std::pair<std::span<const uint8_t>, std::span<const uint8_t>> read_signed_key(std::span<const uint8_t> ext) {
  size_t pos = 0;
  auto seq = der_read(ext, pos, 0x30);
  if (pos != ext.size()) throw DecodeError("libp2p extension: trailing data");
  size_t p2 = 0;
  auto key_proto = der_read(seq, p2, 0x04);
  auto signature = der_read(seq, p2, 0x04);
  if (p2 != seq.size()) throw DecodeError("libp2p extension: trailing data");
  return {key_proto, signature};
}

// Reverses TlsCredentials' steps. Example: a chain of two certificates is rejected before any
// parsing.
PeerId verify_peer_certificates(std::span<const gnutls_datum_t> chain) {
  if (chain.size() != 1)
    throw DecodeError("peer must present exactly one certificate, got " + std::to_string(chain.size()));
  Crt crt;
  check(gnutls_x509_crt_import(crt.p, &chain[0], GNUTLS_X509_FMT_DER), "peer certificate");
  // Time is checked here by hand; the verify call below turns its own time checks off.
  time_t now = time(nullptr);
  if (gnutls_x509_crt_get_activation_time(crt.p) > now || gnutls_x509_crt_get_expiration_time(crt.p) < now)
    throw DecodeError("peer certificate is not valid at this time");
  // The certificate must be signed by its own key; DO_NOT_ALLOW_SAME makes GnuTLS check the
  // signature instead of trusting the certificate for being in the trusted list.
  unsigned status = 0;
  // The certificate is passed as its own single trusted entry, so it must be signed by its own
  // key.
  check(
      gnutls_x509_crt_verify(crt.p, &crt.p, 1,
                             GNUTLS_VERIFY_DO_NOT_ALLOW_SAME | GNUTLS_VERIFY_DISABLE_CA_SIGN |
                                 GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_ALLOW_ANY_X509_V1_CA_CRT |
                                 GNUTLS_VERIFY_IGNORE_UNKNOWN_CRIT_EXTENSIONS,
                             &status),
      "peer certificate verification");
  if (status != 0) throw DecodeError("peer certificate self-signature is invalid");

  std::optional<PeerId> peer;
  // Extensions are walked by index until GnuTLS reports that none are left.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t oid_size = sizeof oid;
    unsigned critical = 0;
    int rv = gnutls_x509_crt_get_extension_info(crt.p, i, oid, &oid_size, &critical);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    check(rv, "peer certificate extensions");
    // Only the libp2p extension is examined; other extensions are skipped.
    if (std::strcmp(oid, kExtensionOid) != 0) continue;
    // A second copy is rejected rather than choosing one.
    if (peer) throw DecodeError("peer certificate carries the libp2p extension twice");
    Datum data;
    check(gnutls_x509_crt_get_extension_data2(crt.p, i, &data.d), "libp2p extension");
    auto [key_proto, signature] = read_signed_key(data.span());
    PublicKey host = decode_public_key(key_proto);
    Bytes msg = signature_message(spki_of(crt.p));
    // Only Ed25519 host keys are accepted; any other key type throws.
    switch (host.type) {
      case KeyType::ed25519: {
        if (host.data.size() != 32) throw DecodeError("libp2p extension: bad Ed25519 key length");
        if (!ed25519_verify(std::span<const uint8_t, 32>(host.data.data(), 32), msg, signature))
          throw DecodeError("libp2p extension: host key signature is invalid");
        break;
      }
      default:
        throw DecodeError("libp2p extension: unsupported host key type " + std::to_string(int(host.type)));
    }
    // The peer id comes from the protobuf key bytes as they appear in the extension.
    peer = PeerId::from_public_key_proto(key_proto);
  }
  if (!peer) throw DecodeError("peer certificate lacks the libp2p public key extension");
  return *peer;
}

}  // namespace libp2p::detail
