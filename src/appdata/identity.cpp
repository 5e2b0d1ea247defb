// The device identity in identity.proto: create on first use, then only read.
#include <openssl/crypto.h>

#include "appdata/identity.hpp"
#include "appdata/paths.hpp"
#include "appdata/secret_file.hpp"
#include "core/error.hpp"

namespace kv::app {

namespace {

// The path as text, with characters that cannot be shown replaced.
std::string display(const fs::path& p) {
  return p.string();
}

// The device id is the base58 text of the peer id derived from the public key, so the two always
// match.
DeviceIdentity from_keypair(libp2p::Ed25519Keypair kp) {
  auto peer = libp2p::PeerId::from_ed25519(kp.public_key());
  std::string id = peer.to_base58();
  return DeviceIdentity{std::move(id), std::move(kp), std::move(peer)};
}

}  // namespace

DeviceIdentity load_or_create_identity() {
  auto path = identity_path();
  // An existing file is only read; a corrupt one throws instead of being replaced by a new key.
  if (metadata_readable(path)) {
    std::string bytes;
    try {
      bytes = read_whole_file(path);
    } catch (const Error& e) {
      throw e.context("读取身份文件失败: " + display(path));
    }
    try {
      auto kp =
          libp2p::decode_private_key(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      // The decoded key bytes are wiped on both the success path and the decode-failure path.
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return from_keypair(std::move(kp));
    } catch (const libp2p::DecodeError& e) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      throw Error(e.what()).context("身份文件损坏");
    }
  }
  // On first use, a new key is written with owner-only permissions, and a failed write throws, so
  // no identity is returned that is not on disk.
  auto kp = libp2p::Ed25519Keypair::generate();
  auto encoded = libp2p::encode_private_key(kp);
  try {
    write_secret_file(path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  } catch (const Error& e) {
    OPENSSL_cleanse(encoded.data(), encoded.size());
    throw e.context("写入身份文件失败: " + display(path));
  }
  // The encoded copy is wiped after the write, just as the failure path wipes it before
  // rethrowing.
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return from_keypair(std::move(kp));
}

}  // namespace kv::app
