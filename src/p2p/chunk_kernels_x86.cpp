// The wide kernels of the byte-array codec for x86-64: AVX2 and AVX-512 (BW, VBMI, VBMI2). Each is
// compiled for its instruction set with a target attribute, so the rest of the program stays
// baseline x86-64; chunk_protocol.cpp calls them only after __builtin_cpu_supports said yes.
//
// Decoding works on all bytes of a block at once. For a comma at position j the element before it
// is bytes j-3..j-1, so the block is loaded again shifted by one to four bytes: byte j of the load at
// offset k is byte j-k of the text. From those loads every comma's element is checked (one to three
// digits, no leading zero, at most 255) and its value computed in the comma's lane; the values are
// then packed down to the commas (a compress).
//
// Encoding builds, for every byte, the four-byte text "htu," with the hundreds and tens left out
// where the byte is below 100 or 10, and packs the lanes that are used.
#include "chunk_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <cstring>

namespace kv::p2p::kernels {
namespace {

// Shuffle that moves the bytes of an 8-byte group whose bits are set in the key to the front (the
// rest zero), for a group in the low half (+0) or the high half (+8) of a 16-byte register.
struct PackTable {
  alignas(16) uint8_t lanes[256][8];
};

constexpr PackTable make_pack_table(uint8_t add) {
  PackTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i)
      if (m & (1 << i)) t.lanes[m][n++] = static_cast<uint8_t>(i + add);
    for (; n < 8; ++n) t.lanes[m][n] = 0x80;
  }
  return t;
}

constexpr PackTable kPackLow = make_pack_table(0), kPackHigh = make_pack_table(8);

// For four bytes' texts "htu," (16 bytes), the shuffle that keeps what each byte needs: key bits 0-3
// say "at least 10" for bytes 0-3, bits 4-7 "at least 100".
struct TextPackTable {
  alignas(16) uint8_t shuffle[256][16];
  uint8_t length[256];
};

constexpr TextPackTable make_text_pack_table() {
  TextPackTable t{};
  for (int key = 0; key < 256; ++key) {
    int n = 0;
    for (int i = 0; i < 4; ++i) {
      bool ge10 = key & (1 << i), ge100 = key & (1 << (4 + i));
      if (ge100) t.shuffle[key][n++] = static_cast<uint8_t>(4 * i);
      if (ge10 || ge100) t.shuffle[key][n++] = static_cast<uint8_t>(4 * i + 1);
      t.shuffle[key][n++] = static_cast<uint8_t>(4 * i + 2);
      t.shuffle[key][n++] = static_cast<uint8_t>(4 * i + 3);
    }
    t.length[key] = static_cast<uint8_t>(n);
    for (; n < 16; ++n) t.shuffle[key][n] = 0x80;
  }
  return t;
}

constexpr TextPackTable kTextPack = make_text_pack_table();

// ----- AVX2 ------------------------------------------------------------------------------------

#define KV_AVX2 __attribute__((target("avx2,popcnt")))

KV_AVX2 inline __m256i load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 0xFF where the byte (already less '0') is a digit.
KV_AVX2 inline __m256i digit_lanes(__m256i s) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(s, _mm256_set1_epi8(9)), s);
}

// Writes the bytes of `v` whose bit is set in `mask` to `out`, in order (16 lanes, 8 at a time).
KV_AVX2 inline uint8_t* pack16(__m128i v, unsigned mask, uint8_t* out) {
  unsigned lo = mask & 0xFF, hi = mask >> 8;
  __m128i shuffle =
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackLow.lanes[lo])),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackHigh.lanes[hi])));
  __m128i packed = _mm_shuffle_epi8(v, shuffle);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  out += _mm_popcnt_u32(lo);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(packed, packed));
  return out + _mm_popcnt_u32(hi);
}

KV_AVX2 DecodeStep decode_avx2(const unsigned char* in, const unsigned char* end, uint8_t* out,
                               uint8_t* out_end) {
  const __m256i zero = _mm256_set1_epi8('0'), comma = _mm256_set1_epi8(',');
  const __m256i two = _mm256_set1_epi8(2), max_low = _mm256_set1_epi8(55);
  // d * 10 and d * 100 (mod 256) for a digit d, as shuffle tables.
  const __m256i times10 = _mm256_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0, 0, 10, 20,
                                           30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
  const __m256i times100 = _mm256_setr_epi8(0, 100, -56, 44, -112, -12, 88, -68, 32, -124, 0, 0, 0, 0, 0, 0,
                                            0, 100, -56, 44, -112, -12, 88, -68, 32, -124, 0, 0, 0, 0, 0, 0);
  const unsigned char* start = in;
  for (const unsigned char* base = in; end - base >= 32 && out_end - out >= 32; base += 32) {
    __m256i x0 = load32(base), x1 = load32(base - 1), x2 = load32(base - 2), x3 = load32(base - 3),
            x4 = load32(base - 4);
    __m256i s0 = _mm256_sub_epi8(x0, zero), s1 = _mm256_sub_epi8(x1, zero), s2 = _mm256_sub_epi8(x2, zero),
            s3 = _mm256_sub_epi8(x3, zero), s4 = _mm256_sub_epi8(x4, zero);
    __m256i c = _mm256_cmpeq_epi8(x0, comma);
    __m256i d0 = digit_lanes(s0), d1 = digit_lanes(s1);
    // Runs of digits ending before byte j: at least two, three, four.
    __m256i r2 = _mm256_and_si256(d1, digit_lanes(s2));
    __m256i r3 = _mm256_and_si256(r2, digit_lanes(s3));
    __m256i r4 = _mm256_and_si256(r3, digit_lanes(s4));
    __m256i tens = _mm256_and_si256(s2, r2), hundreds = _mm256_and_si256(s3, r3);
    __m256i low = _mm256_add_epi8(s1, _mm256_shuffle_epi8(times10, tens));  // 0..99 at a valid comma
    __m256i value = _mm256_add_epi8(low, _mm256_shuffle_epi8(times100, hundreds));
    // A leading zero: the first of two or three digits is '0'.
    __m256i lead =
        _mm256_and_si256(r2, _mm256_blendv_epi8(_mm256_cmpeq_epi8(s2, _mm256_setzero_si256()),
                                                _mm256_cmpeq_epi8(s3, _mm256_setzero_si256()), r3));
    // Above 255: hundreds above 2, or 2 with the rest above 55 (all lanes are below 128 here).
    __m256i over = _mm256_and_si256(r3, _mm256_or_si256(_mm256_cmpgt_epi8(hundreds, two),
                                                        _mm256_and_si256(_mm256_cmpeq_epi8(hundreds, two),
                                                                         _mm256_cmpgt_epi8(low, max_low))));
    __m256i element_bad =
        _mm256_or_si256(_mm256_andnot_si256(d1, c),  // no digit before the comma
                        _mm256_and_si256(c, _mm256_or_si256(_mm256_or_si256(r4, lead), over)));
    __m256i other = _mm256_andnot_si256(_mm256_or_si256(c, d0), _mm256_set1_epi8(-1));
    __m256i bad = _mm256_or_si256(element_bad, other);
    if (!_mm256_testz_si256(bad, bad)) break;
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(c));
    out = pack16(_mm256_castsi256_si128(value), mask & 0xFFFF, out);
    out = pack16(_mm256_extracti128_si256(value, 1), mask >> 16, out);
    if (mask != 0) start = base + 32 - std::countl_zero(mask);
  }
  return {start, out};
}

KV_AVX2 EncodeStep encode_avx2(const uint8_t* in, const uint8_t* end, char* out, char* out_end) {
  const __m128i zero_char = _mm_set1_epi8('0'), comma = _mm_set1_epi8(','), hundred = _mm_set1_epi8(100);
  const __m128i low_bytes = _mm_set1_epi16(0x00FF), tenth = _mm_set1_epi16(6554);
  for (; end - in >= 16 && out_end - out >= 64; in += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i ge10 = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(10)), x);
    __m128i ge100 = _mm_cmpeq_epi8(_mm_max_epu8(x, hundred), x);
    __m128i ge200 = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(static_cast<char>(200))), x);
    __m128i h = _mm_sub_epi8(_mm_sub_epi8(_mm_setzero_si128(), ge100), ge200);
    __m128i r = _mm_sub_epi8(_mm_sub_epi8(x, _mm_and_si128(ge100, hundred)), _mm_and_si128(ge200, hundred));
    // r / 10 for r < 100 as (r * 6554) >> 16, on the even and the odd bytes separately.
    __m128i q_even = _mm_mulhi_epu16(_mm_and_si128(r, low_bytes), tenth);
    __m128i q_odd = _mm_mulhi_epu16(_mm_srli_epi16(r, 8), tenth);
    __m128i t = _mm_or_si128(q_even, _mm_slli_epi16(q_odd, 8));
    __m128i u =
        _mm_sub_epi8(r, _mm_add_epi8(_mm_slli_epi16(t, 3), _mm_slli_epi16(t, 1)));  // t <= 9: no carry
    __m128i hc = _mm_add_epi8(h, zero_char), tc = _mm_add_epi8(t, zero_char), uc = _mm_add_epi8(u, zero_char);
    __m128i ht_lo = _mm_unpacklo_epi8(hc, tc), ht_hi = _mm_unpackhi_epi8(hc, tc);
    __m128i uc_lo = _mm_unpacklo_epi8(uc, comma), uc_hi = _mm_unpackhi_epi8(uc, comma);
    __m128i texts[4] = {_mm_unpacklo_epi16(ht_lo, uc_lo), _mm_unpackhi_epi16(ht_lo, uc_lo),
                        _mm_unpacklo_epi16(ht_hi, uc_hi), _mm_unpackhi_epi16(ht_hi, uc_hi)};
    unsigned m10 = static_cast<unsigned>(_mm_movemask_epi8(ge10));
    unsigned m100 = static_cast<unsigned>(_mm_movemask_epi8(ge100));
    for (int k = 0; k < 4; ++k) {
      unsigned key = ((m10 >> (4 * k)) & 15) | (((m100 >> (4 * k)) & 15) << 4);
      __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kTextPack.shuffle[key]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(texts[k], shuffle));
      out += kTextPack.length[key];
    }
  }
  return {in, out};
}

KV_AVX2 size_t extra_digits_avx2(const uint8_t* in, size_t n) {
  size_t total = 0, at = 0;
  const __m256i ten = _mm256_set1_epi8(10), hundred = _mm256_set1_epi8(100);
  while (n - at >= 32) {
    // Byte counters (each step adds at most 2), summed into 64-bit lanes before they can overflow.
    __m256i count = _mm256_setzero_si256();
    for (size_t steps = 0; steps < 127 && n - at >= 32; ++steps, at += 32) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
      count = _mm256_sub_epi8(count, _mm256_cmpeq_epi8(_mm256_max_epu8(x, ten), x));
      count = _mm256_sub_epi8(count, _mm256_cmpeq_epi8(_mm256_max_epu8(x, hundred), x));
    }
    __m256i sums = _mm256_sad_epu8(count, _mm256_setzero_si256());
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    total += static_cast<size_t>(_mm_cvtsi128_si64(s)) + static_cast<size_t>(_mm_extract_epi64(s, 1));
  }
  for (; at < n; ++at) total += (in[at] >= 10) + (in[at] >= 100);
  return total;
}

// ----- AVX-512 ---------------------------------------------------------------------------------

#define KV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

KV_AVX512 inline __m512i load64(const unsigned char* p) {
  return _mm512_loadu_si512(p);
}

KV_AVX512 DecodeStep decode_avx512(const unsigned char* in, const unsigned char* end, uint8_t* out,
                                   uint8_t* out_end) {
  const __m512i zero = _mm512_set1_epi8('0'), comma = _mm512_set1_epi8(','), nine = _mm512_set1_epi8(9);
  const __m512i two = _mm512_set1_epi8(2), max_low = _mm512_set1_epi8(55);
  // (The maskz forms of the broadcast: GCC 12 warns about the undefined source of the plain ones.)
  const __m512i times10 = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0));
  const __m512i times100 = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_setr_epi8(0, 100, -56, 44, -112, -12, 88, -68, 32, -124, 0, 0, 0, 0, 0, 0));
  const unsigned char* start = in;
  for (const unsigned char* base = in; end - base >= 64 && out_end - out >= 64; base += 64) {
    __m512i s0 = _mm512_sub_epi8(load64(base), zero), s1 = _mm512_sub_epi8(load64(base - 1), zero),
            s2 = _mm512_sub_epi8(load64(base - 2), zero), s3 = _mm512_sub_epi8(load64(base - 3), zero),
            s4 = _mm512_sub_epi8(load64(base - 4), zero);
    __mmask64 c = _mm512_cmpeq_epi8_mask(s0, _mm512_sub_epi8(comma, zero));
    __mmask64 d0 = _mm512_cmple_epu8_mask(s0, nine), d1 = _mm512_cmple_epu8_mask(s1, nine);
    __mmask64 r2 = d1 & _mm512_cmple_epu8_mask(s2, nine);
    __mmask64 r3 = r2 & _mm512_cmple_epu8_mask(s3, nine);
    __mmask64 r4 = r3 & _mm512_cmple_epu8_mask(s4, nine);
    __m512i tens = _mm512_maskz_mov_epi8(r2, s2), hundreds = _mm512_maskz_mov_epi8(r3, s3);
    __m512i low = _mm512_add_epi8(s1, _mm512_shuffle_epi8(times10, tens));
    __m512i value = _mm512_add_epi8(low, _mm512_shuffle_epi8(times100, hundreds));
    __mmask64 z2 = _mm512_testn_epi8_mask(s2, s2), z3 = _mm512_testn_epi8_mask(s3, s3);
    __mmask64 lead = r2 & ((~r3 & z2) | (r3 & z3));
    __mmask64 over = r3 & (_mm512_cmpgt_epu8_mask(hundreds, two) |
                           (_mm512_cmpeq_epi8_mask(hundreds, two) & _mm512_cmpgt_epu8_mask(low, max_low)));
    __mmask64 bad = ~(c | d0) | (c & (~d1 | r4 | lead | over));
    if (bad != 0) break;
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(c, value));
    out += _mm_popcnt_u64(c);
    if (c != 0) start = base + 64 - std::countl_zero(static_cast<uint64_t>(c));
  }
  return {start, out};
}

KV_AVX512 EncodeStep encode_avx512(const uint8_t* in, const uint8_t* end, char* out, char* out_end) {
  // Lane 16L + 4k + j takes byte 16k + 4L + j, so that after the in-lane interleaving below,
  // register k holds the texts of bytes 16k .. 16k+15 in order.
  alignas(64) static constexpr uint8_t kSpread[64] = {
      0,  1,  2,  3,  16, 17, 18, 19, 32, 33, 34, 35, 48, 49, 50, 51, 4,  5,  6,  7,  20, 21,
      22, 23, 36, 37, 38, 39, 52, 53, 54, 55, 8,  9,  10, 11, 24, 25, 26, 27, 40, 41, 42, 43,
      56, 57, 58, 59, 12, 13, 14, 15, 28, 29, 30, 31, 44, 45, 46, 47, 60, 61, 62, 63};
  // '0' + r / 10 and '0' + r % 10 for r = 0..127 (only 0..99 occur), as two 128-byte tables.
  alignas(64) static constexpr auto kDigits = [] {
    struct {
      uint8_t tens[128], units[128];
    } t{};
    for (int r = 0; r < 128; ++r) {
      t.tens[r] = static_cast<uint8_t>('0' + r / 10 % 10);
      t.units[r] = static_cast<uint8_t>('0' + r % 10);
    }
    return t;
  }();
  const __m512i spread = _mm512_load_si512(kSpread);
  const __m512i tens_lo = _mm512_load_si512(kDigits.tens), tens_hi = _mm512_load_si512(kDigits.tens + 64);
  const __m512i units_lo = _mm512_load_si512(kDigits.units), units_hi = _mm512_load_si512(kDigits.units + 64);
  const __m512i comma = _mm512_set1_epi8(','), hundred = _mm512_set1_epi8(100);
  for (; end - in >= 64 && out_end - out >= 256; in += 64) {
    __m512i x = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, spread, _mm512_loadu_si512(in));
    __mmask64 ge10 = _mm512_cmpge_epu8_mask(x, _mm512_set1_epi8(10));
    __mmask64 ge100 = _mm512_cmpge_epu8_mask(x, hundred);
    __mmask64 ge200 = _mm512_cmpge_epu8_mask(x, _mm512_set1_epi8(static_cast<char>(200)));
    __m512i r = _mm512_mask_sub_epi8(x, ge100, x, hundred);
    r = _mm512_mask_sub_epi8(r, ge200, r, hundred);
    // The text bytes, 0 where a digit is left out; the packing keeps the non-zero ones.
    __m512i hc = _mm512_maskz_mov_epi8(
        ge100, _mm512_mask_blend_epi8(ge200, _mm512_set1_epi8('1'), _mm512_set1_epi8('2')));
    __m512i tc = _mm512_maskz_permutex2var_epi8(ge10, tens_lo, r, tens_hi);
    __m512i uc = _mm512_permutex2var_epi8(units_lo, r, units_hi);
    __m512i ht_lo = _mm512_unpacklo_epi8(hc, tc), ht_hi = _mm512_unpackhi_epi8(hc, tc);
    __m512i uc_lo = _mm512_unpacklo_epi8(uc, comma), uc_hi = _mm512_unpackhi_epi8(uc, comma);
    const __m512i texts[4] = {_mm512_unpacklo_epi16(ht_lo, uc_lo), _mm512_unpackhi_epi16(ht_lo, uc_lo),
                              _mm512_unpacklo_epi16(ht_hi, uc_hi), _mm512_unpackhi_epi16(ht_hi, uc_hi)};
    for (const __m512i& text : texts) {
      __mmask64 keep = _mm512_test_epi8_mask(text, text);
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, text));
      out += _mm_popcnt_u64(keep);
    }
  }
  return {in, out};
}

KV_AVX512 size_t extra_digits_avx512(const uint8_t* in, size_t n) {
  size_t total = 0, at = 0;
  const __m512i ten = _mm512_set1_epi8(10), hundred = _mm512_set1_epi8(100);
  for (; n - at >= 64; at += 64) {
    __m512i x = _mm512_loadu_si512(in + at);
    total += static_cast<size_t>(_mm_popcnt_u64(_mm512_cmpge_epu8_mask(x, ten))) +
             static_cast<size_t>(_mm_popcnt_u64(_mm512_cmpge_epu8_mask(x, hundred)));
  }
  for (; at < n; ++at) total += (in[at] >= 10) + (in[at] >= 100);
  return total;
}

constexpr Kernel kAvx2{CodecKernel::avx2, decode_avx2, encode_avx2, extra_digits_avx2};
constexpr Kernel kAvx512{CodecKernel::avx512, decode_avx512, encode_avx512, extra_digits_avx512};

}  // namespace

const Kernel* avx2_kernel() {
  return &kAvx2;
}

const Kernel* avx512_kernel() {
  return &kAvx512;
}

}  // namespace kv::p2p::kernels

#else

namespace kv::p2p::kernels {
const Kernel* avx2_kernel() {
  return nullptr;
}
const Kernel* avx512_kernel() {
  return nullptr;
}
}  // namespace kv::p2p::kernels

#endif
