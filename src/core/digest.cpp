/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call over a span or
 * incrementally through Sha256, whose EVP context lives in a Ctx behind a unique_ptr; both routes
 * pass the raw digest bytes to hex::encode.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/hex.hpp"

namespace kv {

struct Sha256::Ctx {
  // A failed allocation leaves md null, and the Sha256 constructor checks for that before
  // initialising.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

std::string sha256_hex(std::span<const uint8_t> bytes) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex::encode(std::span<const uint8_t>(md, n));
}

bool digest_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 unavailable");
}
Sha256::~Sha256() = default;
// Moving transfers the context pointer, so a moved-from object holds no context.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &n);
  return hex::encode(std::span<const uint8_t>(md, n));
}

}  // namespace kv
