// The bulk kernels of the chunk codec's byte array: the inner loops that turn "d,d,d," text into
// bytes and back, one implementation per instruction set. They only ever handle whole runs of
// plain elements ("d," with one to three digits, no leading zero, at most 255); everything at the
// edges of a run (the first and last elements, the closing bracket, any fault) is left to the
// element-by-element code in chunk_protocol.cpp, so the kernels carry no acceptance rules beyond the
// ones stated here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "p2p/chunk_protocol.hpp"

namespace kv::p2p::kernels {

struct DecodeStep {
  const unsigned char* in;  // the first byte of the first element not taken
  uint8_t* out;             // after the last byte written
};

// Decodes elements "d," from `in` (the first byte of an element; in[-4..-1] must be readable and
// in[-1] is the '[' or ',' before it) in blocks, as long as a whole block lies before `end` and
// `out_end - out` has room for a block's store. It stops before the first block that holds anything
// but plain elements and commas: the element that block starts in is the caller's to read.
using DecodeFn = DecodeStep (*)(const unsigned char* in, const unsigned char* end, uint8_t* out,
                                uint8_t* out_end);

struct EncodeStep {
  const uint8_t* in;  // the first byte not written
  char* out;          // after the last text byte written
};

// Writes "b," for bytes from `in` in blocks, as long as a whole block lies before `end` and the
// room left before `out_end` holds a block's text and its stores (up to 256 bytes).
using EncodeFn = EncodeStep (*)(const uint8_t* in, const uint8_t* end, char* out, char* out_end);

// The digits beyond the first of every byte in [in, in + n): how many are at least 10, plus how
// many are at least 100 (the text length of n bytes is 2n plus this).
using ExtraDigitsFn = size_t (*)(const uint8_t* in, size_t n);

struct Kernel {
  CodecKernel id;
  DecodeFn decode;
  EncodeFn encode;
  ExtraDigitsFn extra_digits;
};

// Per-instruction-set kernels; nullptr where the build has none.
const Kernel* scalar_kernel();
const Kernel* sse2_kernel();
const Kernel* avx2_kernel();
const Kernel* avx512_kernel();

// "0," .. "255," for every byte value, each padded to four bytes so that one fixed-size copy writes
// any of them.
struct ByteText {
  char text[4];
};
extern const std::array<ByteText, 256> kByteTexts;

// Text length of byte b with its separator.
inline unsigned text_len(uint8_t b) {
  return 2u + (b >= 10) + (b >= 100);
}

}  // namespace kv::p2p::kernels
