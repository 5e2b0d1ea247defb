/*
 * Checks the libp2p TLS layer in two parts. First, a certificate that TlsCredentials builds from
 * an Ed25519 key pair is passed back through verify_peer_certificates, once without a flaw and
 * once per CertFlaw, and each outcome is compared as a short string. The verifier must also refuse
 * chains of the wrong length and bytes that are not a certificate. Second, a TLS 1.3 handshake
 * runs over a Unix socket pair between a server session set up from the credentials and a GnuTLS
 * client, to see which cipher suite the server picks.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "libp2p/peer_id.hpp"
#include "tls.hpp"

namespace {

using libp2p::detail::CertFlaw;

// Builds credentials with the given flaw and verifies its DER certificate as a one-element chain.
// It returns "ok" when the verified peer id equals the one derived from kp's public key, "wrong
// peer" otherwise, or the DecodeError text, so each flaw can be matched to its exact message.
std::string verify(const libp2p::Ed25519Keypair& kp, CertFlaw flaw) {
  libp2p::detail::TlsCredentials creds(kp, flaw);
  auto der = creds.certificate_der();
  // The datum points into der without copying, so der must stay alive until verification returns.
  gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
  try {
    auto peer = libp2p::detail::verify_peer_certificates(std::span<const gnutls_datum_t>(&d, 1));
    return peer == libp2p::PeerId::from_ed25519(kp.public_key()) ? "ok" : "wrong peer";
  } catch (const libp2p::DecodeError& e) {
    return e.what();
  }
}

// Only CertFlaw::none may verify, and each other flaw must fail with its own message.
TEST(Libp2pTls, OwnCertificateVerifiesAndFlawsAreNamed) {
  auto kp = libp2p::Ed25519Keypair::generate();
  EXPECT_EQ(verify(kp, CertFlaw::none), "ok");
  EXPECT_EQ(verify(kp, CertFlaw::no_extension), "peer certificate lacks the libp2p public key extension");
  EXPECT_EQ(verify(kp, CertFlaw::bad_signature), "libp2p extension: host key signature is invalid");
  EXPECT_EQ(verify(kp, CertFlaw::bad_self_signature), "peer certificate self-signature is invalid");
  EXPECT_EQ(verify(kp, CertFlaw::expired), "peer certificate is not valid at this time");
}

// A chain holding the same certificate twice, an empty chain and 100 bytes of 0x30 that do not
// parse as a certificate must all be refused.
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

// The cipher suite a TLS 1.3 handshake over a socket pair settles on, between our server and a
// GnuTLS client offering `client_ciphers` in that order.
std::string negotiated_cipher(const char* client_ciphers) {
  auto kp = libp2p::Ed25519Keypair::generate();
  libp2p::detail::TlsCredentials creds(kp);
  int fds[2];
  // Returning a string makes a setup failure show up as a readable mismatch in the test.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  gnutls_certificate_credentials_t client_creds;
  // The client's credentials stay empty, so it has nothing to check the server's certificate
  // against; only the cipher matters here.
  gnutls_certificate_allocate_credentials(&client_creds);
  gnutls_session_t server, client;
  gnutls_init(&server, GNUTLS_SERVER);
  gnutls_init(&client, GNUTLS_CLIENT);
  gnutls_priority_set(server, creds.priority());
  gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, creds.get());
  // Removes every protocol version except TLS 1.3 and every cipher, then appends client_ciphers,
  // so the client offers only those, in that order.
  gnutls_priority_set_direct(
      client, (std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:") + client_ciphers).c_str(), nullptr);
  gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, client_creds);
  gnutls_transport_set_int(server, fds[0]);
  gnutls_transport_set_int(client, fds[1]);
  int server_rv = 0;
  // The server handshakes on its own thread because both ends block on the same socket pair; each
  // loop retries until success or a fatal error.
  std::thread t([&] {
    do server_rv = gnutls_handshake(server);
    while (server_rv < 0 && !gnutls_error_is_fatal(server_rv));
  });
  int client_rv;
  do client_rv = gnutls_handshake(client);
  while (client_rv < 0 && !gnutls_error_is_fatal(client_rv));
  // Without this, a client that gives up would leave the server blocked reading, and join would
  // never return.
  if (client_rv < 0) shutdown(fds[1], SHUT_RDWR);  // the server's handshake ends too
  t.join();
  // A client error is reported first, then a server error; otherwise the result is the name of the
  // cipher the server session settled on.
  std::string out = client_rv < 0   ? std::string("client: ") + gnutls_strerror(client_rv)
                    : server_rv < 0 ? std::string("server: ") + gnutls_strerror(server_rv)
                                    : gnutls_cipher_get_name(gnutls_cipher_get(server));
  gnutls_deinit(client);
  gnutls_deinit(server);
  gnutls_certificate_free_credentials(client_creds);
  close(fds[0]);
  close(fds[1]);
  return out;
}

// Our side picks the suite in its own order: AES-128-GCM (AES-NI) also for a client that lists
// ChaCha20-Poly1305 first; a client without AES-128-GCM still gets a suite it offers.
TEST(Libp2pTls, ServerPrefersAes128GcmOverTheClientsOrder) {
  // Each case pairs a client's cipher list with the suite the server must choose.
  struct Case {
    const char* client_ciphers;
    const char* expected;
  } cases[] = {
      {"+CHACHA20-POLY1305:+AES-256-GCM:+AES-128-GCM", "AES-128-GCM"},
      {"+AES-256-GCM:+AES-128-GCM", "AES-128-GCM"},
      {"+CHACHA20-POLY1305:+AES-256-GCM", "AES-256-GCM"},
      {"+CHACHA20-POLY1305", "CHACHA20-POLY1305"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_ciphers);
    EXPECT_EQ(negotiated_cipher(c.client_ciphers), c.expected);
  }
}

}  // namespace
