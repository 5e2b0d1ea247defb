// Unsigned varints (multiformats unsigned-varint): 7 bits per byte, least significant group first,
// high bit set on every byte but the last. Used by multiaddrs and multistream-select framing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "libp2p/keys.hpp"

namespace libp2p {

// The multiformats spec caps varints at 9 bytes (63 bits).
inline constexpr size_t kMaxVarintBytes = 9;

void append_uvarint(Bytes& out, uint64_t value);

// Outcome of decoding a varint at the start of `in`.
struct VarintDecode {
  enum class Status { ok, incomplete, invalid } status;
  uint64_t value = 0;
  size_t length = 0;  // bytes used when ok
};

// Decodes one varint; `invalid` for a non-minimal encoding or one longer than 9 bytes.
VarintDecode decode_uvarint(std::span<const uint8_t> in);

// Decodes one varint at `pos` and advances it; throws DecodeError when truncated or invalid.
uint64_t read_uvarint(std::span<const uint8_t> in, size_t& pos);

}  // namespace libp2p
