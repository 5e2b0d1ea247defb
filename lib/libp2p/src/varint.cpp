/*
 * Encodes and decodes unsigned varints, seven bits per byte with the low group first and the high
 * bit marking that more bytes follow. read_uvarint decodes at the caller's position, throws
 * DecodeError on truncated or invalid input, and otherwise moves the position past the bytes used.
 */
#include "libp2p/varint.hpp"

namespace libp2p {

void append_uvarint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    // Example: 300 is written as 0xAC, then 0x02.
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

VarintDecode decode_uvarint(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxVarintBytes) return {VarintDecode::Status::invalid};
    uint8_t b = in[i];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A trailing zero group means the same value had a shorter encoding.
      if (b == 0 && i > 0) return {VarintDecode::Status::invalid};
      return {VarintDecode::Status::ok, v, i + 1};
    }
  }
  // A full-length run still flagged to continue can never finish, so it is invalid, not
  // incomplete.
  if (in.size() >= kMaxVarintBytes) return {VarintDecode::Status::invalid};
  return {VarintDecode::Status::incomplete};
}

uint64_t read_uvarint(std::span<const uint8_t> in, size_t& pos) {
  auto d = decode_uvarint(in.subspan(pos));
  if (d.status == VarintDecode::Status::incomplete) throw DecodeError("varint: truncated");
  if (d.status == VarintDecode::Status::invalid) throw DecodeError("varint: invalid encoding");
  // The position moves only after a successful decode.
  pos += d.length;
  return d.value;
}

}  // namespace libp2p
