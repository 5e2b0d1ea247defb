// The portable kernels of the byte-array codec: plain C++ and SSE2. They are the reference the wide
// kernels (chunk_kernels_x86.cpp) are checked against, and the path of CPUs without AVX2.
#include "chunk_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::p2p::kernels {

constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> t{};
  for (int v = 0; v < 256; ++v) {
    ByteText& e = t[v];
    int n = 0;
    if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
    e.text[n++] = static_cast<char>('0' + v % 10);
    e.text[n] = ',';
  }
  return t;
}();

namespace {

// For the 64 bytes at `p`: a bit per comma, and a bit per byte that is neither comma nor digit.
void masks_scalar(const unsigned char* p, uint64_t& commas, uint64_t& others) {
  commas = others = 0;
  for (int i = 0; i < 64; ++i) {
    uint64_t bit = uint64_t{1} << i;
    if (p[i] == ',')
      commas |= bit;
    else if (static_cast<unsigned>(p[i] - '0') > 9)
      others |= bit;
  }
}

#if defined(__SSE2__)
void masks_sse2(const unsigned char* p, uint64_t& commas, uint64_t& others) {
  const __m128i comma = _mm_set1_epi8(','), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  commas = others = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i c = _mm_cmpeq_epi8(b, comma);
    __m128i t = _mm_sub_epi8(b, zero);
    __m128i d = _mm_cmpeq_epi8(_mm_min_epu8(t, nine), t);  // t <= 9 unsigned: a digit
    uint64_t cm = static_cast<uint32_t>(_mm_movemask_epi8(c));
    uint64_t ok = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(c, d)));
    commas |= cm << (16 * k);
    others |= (~ok & 0xFFFFu) << (16 * k);
  }
}
#endif

// 64 bytes at a time: the commas are found as a bit mask and each element ending at one of them is
// parsed on its own, so no element waits for the previous one's digit count. A block is taken whole
// or not at all.
template <void (*Masks)(const unsigned char*, uint64_t&, uint64_t&)>
DecodeStep decode_blocks(const unsigned char* in, const unsigned char* end, uint8_t* out, uint8_t* out_end) {
  if constexpr (std::endian::native != std::endian::little) return {in, out};
  const unsigned char* start = in;  // first byte of the element being collected
  // Three bytes of slack after the block keep every four-byte load inside the input.
  for (const unsigned char* base = in; end - base >= 64 + 3 && out_end - out >= 64; base += 64) {
    uint64_t commas, others;
    Masks(base, commas, others);
    if (others != 0) break;
    const unsigned char* s = start;
    uint8_t* o = out;
    unsigned bad = 0;
    while (commas != 0) {
      const unsigned char* sep = base + std::countr_zero(commas);
      commas &= commas - 1;
      size_t len = static_cast<size_t>(sep - s);
      // The digits less '0', right-aligned in three bytes: [0,0,a], [0,a,b] or [a,b,c]. A borrow
      // from the separator only reaches the bytes after the digits, which are shifted out.
      uint32_t x;
      std::memcpy(&x, s, 4);
      x -= 0x30303030u;
      uint32_t y = (x << (8 * ((3 - len) & 3))) & 0xFFFFFFu;
      unsigned v = (y & 0xFF) * 100 + ((y >> 8) & 0xFF) * 10 + (y >> 16);
      // No digits or more than three, a leading zero, or above 255.
      bad |= (len - 1 > 2) | ((len > 1) & ((x & 0xFF) == 0)) | (v > 255);
      *o++ = static_cast<uint8_t>(v);
      s = sep + 1;
    }
    if (bad) break;
    start = s;
    out = o;
  }
  return {start, out};
}

EncodeStep encode_table(const uint8_t* in, const uint8_t* end, char* out, char* out_end) {
  for (; in != end && out_end - out >= 4; ++in) {
    std::memcpy(out, kByteTexts[*in].text, 4);
    out += text_len(*in);
  }
  return {in, out};
}

size_t extra_digits_plain(const uint8_t* in, size_t n) {
  size_t total = 0;
  // Blocks small enough for a 16-bit sum, which vectorises well.
  for (size_t at = 0; at < n;) {
    size_t block_end = std::min(n, at + 32767);
    uint16_t extra = 0;
    for (; at < block_end; ++at) extra = static_cast<uint16_t>(extra + (in[at] >= 10) + (in[at] >= 100));
    total += extra;
  }
  return total;
}

constexpr Kernel kScalar{CodecKernel::scalar, decode_blocks<masks_scalar>, encode_table, extra_digits_plain};
#if defined(__SSE2__)
// SSE2 has no byte shuffle to place digits with, so the table writer is the encoder here too.
constexpr Kernel kSse2{CodecKernel::sse2, decode_blocks<masks_sse2>, encode_table, extra_digits_plain};
#endif

}  // namespace

const Kernel* scalar_kernel() {
  return &kScalar;
}

const Kernel* sse2_kernel() {
#if defined(__SSE2__)
  return &kSse2;
#else
  return nullptr;
#endif
}

}  // namespace kv::p2p::kernels
