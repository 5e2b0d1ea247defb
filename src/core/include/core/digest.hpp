// SHA-256 digests as the system compares them: 64 lower-case hexadecimal digits, compared without
// stopping at the first differing byte.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

// Equal lengths, then the bitwise difference of every byte pair combined before deciding, so the
// time taken does not tell where two digests of equal length first differ.
bool digest_equal(std::string_view a, std::string_view b);

// Incremental SHA-256 (the bundle digest over all its chunks).
class Sha256 {
 public:
  Sha256();  // throws kv::Error when the digest is unavailable
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const uint8_t> bytes);
  // The digest of everything added, as sha256_hex gives it; call once.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace kv
