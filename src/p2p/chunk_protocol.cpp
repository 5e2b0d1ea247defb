#include "p2p/chunk_protocol.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::p2p {
namespace {

// The response's `data` on the wire. A type of its own so that the record reader hands this one
// field to the scanner below while keys, duplicates, the array form and positions stay the generic
// reader's.
struct ByteArray {
  std::vector<uint8_t> bytes;
};

struct ResponseWire {
  bool ok = false;
  ByteArray data;
  std::string error;
};

// ----- writing ---------------------------------------------------------------------------------

// "0," .. "255," for every byte value, each padded to four bytes so that one fixed-size copy writes
// any of them.
struct ByteText {
  char text[4];
};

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

// Length of "[b,b,...]" for `bytes`.
// Text length of byte b with its comma, computed rather than looked up, so that the writer's output
// position does not wait on a table load.
inline unsigned text_len(uint8_t b) {
  return 2u + (b >= 10) + (b >= 100);
}

size_t byte_array_size(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 2;
  size_t n = 1;  // '[' ; the last comma becomes ']'
  // Blocks small enough for a 16-bit sum of the extra digits, which vectorises well.
  for (size_t at = 0; at < bytes.size();) {
    size_t block_end = std::min(bytes.size(), at + 32767);
    uint16_t extra = 0;
    for (; at < block_end; ++at)
      extra = static_cast<uint16_t>(extra + (bytes[at] >= 10) + (bytes[at] >= 100));
    n += extra;
  }
  return n + 2 * bytes.size();
}

// ----- reading ---------------------------------------------------------------------------------

// The number of commas in [b, e). Counted in blocks with a narrow counter, which the compiler
// vectorises far better than a count with a 64-bit result.
size_t count_commas(const unsigned char* b, const unsigned char* e) {
  size_t total = 0;
  while (b < e) {
    const unsigned char* block_end = b + std::min<size_t>(static_cast<size_t>(e - b), 65535);
    uint16_t n = 0;
    for (; b < block_end; ++b) n = static_cast<uint16_t>(n + (*b == ','));
    total += n;
  }
  return total;
}

// For the 64 bytes at `p`: a bit per comma, and a bit per byte that is neither comma nor digit.
void block_masks(const unsigned char* p, uint64_t& commas, uint64_t& others) {
#if defined(__SSE2__)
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
#else
  commas = others = 0;
  for (int i = 0; i < 64; ++i) {
    uint64_t bit = uint64_t{1} << i;
    if (p[i] == ',')
      commas |= bit;
    else if (static_cast<unsigned>(p[i] - '0') > 9)
      others |= bit;
  }
#endif
}

// Scans the plain compact form "[d,d,...,d]" (no whitespace, no sign, no leading zeros, values
// 0..255) that starts with the '[' at `p`. Returns the position after the closing bracket, with the
// bytes in `out`; nullptr for anything else, which the generic reader then reads (or refuses) from
// the same '[' with its own rules and messages. It accepts only texts the generic reader accepts, with
// the same values.
const char* scan_compact_bytes(const char* p, const char* end, std::vector<uint8_t>& out) {
  auto s = reinterpret_cast<const unsigned char*>(p) + 1;
  auto e = reinterpret_cast<const unsigned char*>(end);
  if (s < e && *s == ']') {
    out.clear();
    return p + 2;
  }
  // The array can only end at the first ']' (digits and commas contain none), so the commas before
  // it give the exact element count.
  auto close = static_cast<const unsigned char*>(std::memchr(s, ']', static_cast<size_t>(e - s)));
  if (close == nullptr) return nullptr;
  size_t count = count_commas(s, close) + 1;
  out.resize(count);
  uint8_t* dst = out.data();
  uint8_t* const dst_end = dst + count;

  // Bulk stage, 64 bytes at a time: the commas are found as a bit mask and each element between two
  // of them is parsed on its own, so no element waits for the previous one's digit count. A fault
  // anywhere sends the whole array to the generic reader. It stops a few bytes short of the closing
  // bracket (so that every four-byte load stays inside the input); the element loop below goes on
  // from the first element not taken.
  if constexpr (std::endian::native == std::endian::little) {
    const unsigned char* start = s;  // first byte of the element being collected
    for (const unsigned char* base = s; close - base >= 64 + 3; base += 64) {
      uint64_t commas, others;
      block_masks(base, commas, others);
      unsigned bad = others != 0;
      while (commas != 0) {
        const unsigned char* sep = base + std::countr_zero(commas);
        commas &= commas - 1;
        size_t len = static_cast<size_t>(sep - start);
        // The digits less '0', right-aligned in three bytes: [0,0,a], [0,a,b] or [a,b,c]. A borrow
        // from the separator only reaches the bytes after the digits, which are shifted out.
        uint32_t x;
        std::memcpy(&x, start, 4);
        x -= 0x30303030u;
        uint32_t y = (x << (8 * ((3 - len) & 3))) & 0xFFFFFFu;
        unsigned v = (y & 0xFF) * 100 + ((y >> 8) & 0xFF) * 10 + (y >> 16);
        // No digits or more than three, a leading zero, or above 255.
        bad |= (len - 1 > 2) | ((len > 1) & ((x & 0xFF) == 0)) | (v > 255);
        *dst++ = static_cast<uint8_t>(v);
        start = sep + 1;
      }
      if (bad) return nullptr;
    }
    s = start;
  }

  unsigned char pad[4];
  for (;;) {
    // A window of four bytes: up to three digits and the byte after them. Near the end of the input
    // the window is copied and padded with a byte that is neither digit nor separator.
    const unsigned char* w = s;
    if (e - s < 4) {
      size_t left = static_cast<size_t>(e - s);
      std::memset(pad, 'x', sizeof pad);
      std::memcpy(pad, s, left);
      w = pad;
    }
    unsigned c0 = w[0] - unsigned{'0'}, c1 = w[1] - unsigned{'0'}, c2 = w[2] - unsigned{'0'},
             c3 = w[3] - unsigned{'0'};
    unsigned d1 = c1 < 10;
    unsigned d2 = d1 & (c2 < 10);
    unsigned d3 = d2 & (c3 < 10);
    // The value for one, two or three digits, chosen with masks: a branch here would follow the
    // digit count of random data and mispredict.
    unsigned v1 = c0 * 10 + c1, v2 = v1 * 10 + c2;
    unsigned v = c0 ^ ((c0 ^ v1) & (0u - d1)) ^ ((v1 ^ v2) & (0u - d2));
    unsigned len = 1 + d1 + d2;
    unsigned sep = w[len];
    // Not a digit, four or more digits, a leading zero, or above 255.
    if ((c0 > 9) | d3 | ((c0 == 0) & d1) | (v > 255) | (dst == dst_end)) return nullptr;
    *dst++ = static_cast<uint8_t>(v);
    s += len + 1;
    if (sep == ',') continue;
    if (sep == ']') break;
    return nullptr;
  }
  if (dst != dst_end) return nullptr;
  return reinterpret_cast<const char*>(s);
}

}  // namespace
}  // namespace kv::p2p

template <>
struct kv::json::Codec<kv::p2p::ByteArray> {
  // What the generic reader names in a refusal of this field's type (not read in this file).
  [[maybe_unused]] static constexpr std::string_view expected = "a sequence";
  static void read(Reader& r, kv::p2p::ByteArray& out) {
    if (r.peek_ws() == '[') {
      // The depth check the generic reader makes on entering the array.
      r.enter();
      r.leave();
      std::string_view in = r.input();
      const char* start = in.data() + r.offset();
      if (const char* stop = kv::p2p::scan_compact_bytes(start, in.data() + in.size(), out.bytes)) {
        for (auto n = stop - start; n > 0; --n) r.eat();
        return;
      }
    }
    Codec<std::vector<uint8_t>>::read(r, out.bytes);
  }
};

template <>
struct kv::json::Record<kv::p2p::ResponseWire> {
  static constexpr std::string_view name = "ChunkResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &kv::p2p::ResponseWire::ok), field("data", &kv::p2p::ResponseWire::data),
                      field_default("error", &kv::p2p::ResponseWire::error));
};

namespace kv::p2p {

namespace {

// Appends "[b,b,...]" to a byte container (std::string or std::vector<uint8_t>).
template <class Out>
void append_byte_array(Out& out, std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    out.push_back('[');
    out.push_back(']');
    return;
  }
  size_t size = byte_array_size(bytes);
  size_t at = out.size();
  out.resize(at + size + 3);  // room for the last fixed-size copy
  auto* dst = reinterpret_cast<char*>(out.data()) + at;
  *dst++ = '[';
  for (uint8_t b : bytes) {
    std::memcpy(dst, kByteTexts[b].text, 4);
    dst += text_len(b);
  }
  dst[-1] = ']';
  out.resize(at + size);
}

template <class Out>
void append_text(Out& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

constexpr std::string_view kOkHead = R"({"ok":true,"data":)";
constexpr std::string_view kRefusedHead = R"({"ok":false,"data":)";
constexpr std::string_view kErrorKey = R"(,"error":)";

template <class Out>
void write_response(Out& out, const ChunkResponse& response) {
  std::string error;
  kv::json::write_string(error, response.error);
  out.reserve(out.size() + byte_array_size(response.data) + error.size() + 32);
  append_text(out, response.ok ? kOkHead : kRefusedHead);
  append_byte_array(out, response.data);
  append_text(out, kErrorKey);
  append_text(out, error);
  out.push_back('}');
}

}  // namespace

void write_byte_array(std::string& out, std::span<const uint8_t> bytes) {
  append_byte_array(out, bytes);
}

std::string serialize_chunk_request(const ChunkRequest& request) {
  return kv::json::encode(request);
}

std::string serialize_chunk_response(const ChunkResponse& response) {
  std::string out;
  write_response(out, response);
  return out;
}

std::vector<uint8_t> encode_request_frame(const ChunkRequest& request) {
  std::string text = serialize_chunk_request(request);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> encode_response_frame(const ChunkResponse& response) {
  std::vector<uint8_t> out;
  write_response(out, response);
  return out;
}

std::vector<uint8_t> encode_response_frame(const ChunkResponse& response, std::vector<uint8_t> buffer) {
  buffer.clear();
  write_response(buffer, response);
  return buffer;
}

size_t response_frame_size(const ChunkResponse& response) {
  std::string error;
  kv::json::write_string(error, response.error);
  return (response.ok ? kOkHead : kRefusedHead).size() + byte_array_size(response.data) + kErrorKey.size() +
         error.size() + 1;
}

ChunkRequest deserialize_chunk_request(std::string_view text) {
  return kv::json::decode<ChunkRequest>(text);
}

ChunkResponse deserialize_chunk_response(std::string_view text) {
  auto wire = kv::json::decode<ResponseWire>(text);
  return ChunkResponse{wire.ok, std::move(wire.data.bytes), std::move(wire.error)};
}

ChunkIoError to_io_error(const kv::json::DecodeError& e) {
  bool eof = std::string_view(e.message()).starts_with("EOF while parsing");
  return ChunkIoError(eof ? ChunkIoError::Kind::unexpected_eof : ChunkIoError::Kind::invalid_data, e.what());
}

ChunkRequest decode_request_frame(std::string_view frame) {
  try {
    return deserialize_chunk_request(frame);
  } catch (const kv::json::DecodeError& e) {
    throw to_io_error(e);
  }
}

ChunkResponse decode_response_frame(std::string_view frame) {
  try {
    return deserialize_chunk_response(frame);
  } catch (const kv::json::DecodeError& e) {
    throw to_io_error(e);
  }
}

ChunkRequest decode_request_frame(std::span<const uint8_t> frame) {
  return decode_request_frame(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

ChunkResponse decode_response_frame(std::span<const uint8_t> frame) {
  return decode_response_frame(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

// ----- piecewise reading and writing -------------------------------------------------------------

struct ResponseFrameReader::State {
  std::vector<uint8_t> text;
};

ResponseFrameReader::ResponseFrameReader() : state_(std::make_unique<State>()) {}
ResponseFrameReader::~ResponseFrameReader() = default;
ResponseFrameReader::ResponseFrameReader(ResponseFrameReader&&) noexcept = default;
ResponseFrameReader& ResponseFrameReader::operator=(ResponseFrameReader&&) noexcept = default;

void ResponseFrameReader::feed(std::span<const uint8_t> bytes) {
  state_->text.insert(state_->text.end(), bytes.begin(), bytes.end());
}

ChunkResponse ResponseFrameReader::finish() {
  return decode_response_frame(std::span<const uint8_t>(state_->text));
}

size_t ResponseFrameReader::size() const {
  return state_->text.size();
}

struct ResponseFrameWriter::State {
  std::vector<uint8_t> frame;
  size_t at = 0;
};

ResponseFrameWriter::ResponseFrameWriter(const ChunkResponse& response)
    : state_(std::make_unique<State>(State{encode_response_frame(response)})) {}
ResponseFrameWriter::~ResponseFrameWriter() = default;
ResponseFrameWriter::ResponseFrameWriter(ResponseFrameWriter&&) noexcept = default;
ResponseFrameWriter& ResponseFrameWriter::operator=(ResponseFrameWriter&&) noexcept = default;

size_t ResponseFrameWriter::size() const {
  return state_->frame.size();
}

size_t ResponseFrameWriter::next(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), state_->frame.size() - state_->at);
  if (n != 0) std::memcpy(out.data(), state_->frame.data() + state_->at, n);
  state_->at += n;
  return n;
}

}  // namespace kv::p2p
