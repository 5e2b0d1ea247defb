#include "p2p/chunk_protocol.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "chunk_kernels.hpp"

namespace kv::p2p {
namespace {

using kernels::kByteTexts;
using kernels::text_len;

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

// ----- kernel choice ---------------------------------------------------------------------------

const kernels::Kernel* kernel_of(CodecKernel kernel) {
  switch (kernel) {
    case CodecKernel::scalar:
      return kernels::scalar_kernel();
    case CodecKernel::sse2:
      return kernels::sse2_kernel();
    case CodecKernel::avx2:
#if defined(__x86_64__)
      if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return kernels::avx2_kernel();
#endif
      return nullptr;
    case CodecKernel::avx512:
#if defined(__x86_64__)
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
          __builtin_cpu_supports("popcnt"))
        return kernels::avx512_kernel();
#endif
      return nullptr;
  }
  return nullptr;
}

// Set on first use (not at static initialisation, so that codecs used by other static initialisers
// work too); a race between two first uses stores the same value twice.
std::atomic<const kernels::Kernel*> g_kernel{nullptr};

const kernels::Kernel& active_kernel() {
  const kernels::Kernel* k = g_kernel.load(std::memory_order_relaxed);
  if (k != nullptr) return *k;
  for (CodecKernel c : {CodecKernel::avx512, CodecKernel::avx2, CodecKernel::sse2, CodecKernel::scalar}) {
    if ((k = kernel_of(c)) != nullptr) break;
  }
  g_kernel.store(k, std::memory_order_relaxed);
  return *k;
}

// ----- writing ---------------------------------------------------------------------------------

// Length of "[b,b,...]" for `bytes`.
size_t byte_array_size(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 2;
  // '[' and for each byte its digits and a comma (the last one is the ']').
  return 1 + 2 * bytes.size() + active_kernel().extra_digits(bytes.data(), bytes.size());
}

// Writes "b," for every byte of [in, end) to `out`; `out_end - out` must exceed the text's length by
// at least three bytes (the table writer copies four bytes at a time).
char* write_elements(const uint8_t* in, const uint8_t* end, char* out, char* out_end) {
  auto step = active_kernel().encode(in, end, out, out_end);
  in = step.in;
  out = step.out;
  for (; in != end; ++in) {
    std::memcpy(out, kByteTexts[*in].text, 4);
    out += text_len(*in);
  }
  return out;
}

// ----- reading ---------------------------------------------------------------------------------

// One element read from a window of four bytes: up to three digits and the byte after them.
struct Element {
  unsigned value;
  unsigned length;     // digits
  unsigned separator;  // the byte after the digits
  bool bad;            // not a digit, four or more digits, a leading zero, or above 255
};

inline Element read_element(const unsigned char* w) {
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
  bool bad = (c0 > 9) | d3 | ((c0 == 0) & d1) | (v > 255);
  return {v, len, w[len], bad};
}

enum class ScanState { closed, fault, more };

struct Scan {
  ScanState state;
  const unsigned char* s;  // after ']' (closed); the element's first byte (fault, more)
  uint8_t* dst;
};

// Reads elements of the plain compact form "d,d,...,d]" (no whitespace, no sign, no leading zeros,
// values 0..255) from `s`, the first byte of an element, until the closing ']' (closed), a byte
// that does not belong there (fault: the generic reader decides from the array's '['), or the end
// of what is at hand: with `input_ends` the input ends at `e` (an element cut there is a fault),
// otherwise fewer than four bytes are left for the next element (more). `begin` is where readable
// memory starts; `dst_end - dst` must be at least (e - s) / 2 + 1, the most elements that fit.
Scan scan_elements(const unsigned char* begin, const unsigned char* s, const unsigned char* e, uint8_t* dst,
                   bool input_ends) {
  bool bulk_done = false;
  unsigned char pad[4];
  for (;;) {
    // The kernel looks four bytes back and needs its element start after a separator.
    if (!bulk_done && s - begin >= 4) {
      auto step = active_kernel().decode(s, e, dst, dst + (e - s) / 2 + 1);
      s = step.in;
      dst = step.out;
      bulk_done = true;
    }
    const unsigned char* w = s;
    if (e - s < 4) {
      if (!input_ends) return {ScanState::more, s, dst};
      // Near the end of the input the window is copied and padded with a byte that is neither digit
      // nor separator.
      std::memset(pad, 'x', sizeof pad);
      std::memcpy(pad, s, static_cast<size_t>(e - s));
      w = pad;
    }
    Element el = read_element(w);
    if (el.bad || (el.separator != ',' && el.separator != ']')) return {ScanState::fault, s, dst};
    *dst++ = static_cast<uint8_t>(el.value);
    s += el.length + 1;
    if (el.separator == ']') return {ScanState::closed, s, dst};
  }
}

// Scans the plain compact form that starts with the '[' at `p` (`begin`: the input's start).
// Returns the position after the closing bracket, with the bytes in `out`; nullptr for anything
// else, which the generic reader then reads (or refuses) from the same '[' with its own rules and
// messages. It accepts only texts the generic reader accepts, with the same values.
const char* scan_compact_bytes(const char* begin, const char* p, const char* end, std::vector<uint8_t>& out) {
  auto s = reinterpret_cast<const unsigned char*>(p) + 1;
  auto e = reinterpret_cast<const unsigned char*>(end);
  if (s < e && *s == ']') {
    out.clear();
    return p + 2;
  }
  // Room for every element the rest of the input could hold (each takes at least two bytes), so
  // that no separate pass has to count them first.
  out.resize(static_cast<size_t>(e - s) / 2 + 1);
  Scan r = scan_elements(reinterpret_cast<const unsigned char*>(begin), s, e, out.data(), true);
  if (r.state != ScanState::closed) return nullptr;
  out.resize(static_cast<size_t>(r.dst - out.data()));
  return reinterpret_cast<const char*>(r.s);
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
      if (const char* stop =
              kv::p2p::scan_compact_bytes(in.data(), start, in.data() + in.size(), out.bytes)) {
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
  dst = write_elements(bytes.data(), bytes.data() + bytes.size(), dst,
                       reinterpret_cast<char*>(out.data()) + out.size());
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

// ----- kernel choice ---------------------------------------------------------------------------

std::string_view codec_kernel_name(CodecKernel kernel) {
  switch (kernel) {
    case CodecKernel::scalar:
      return "scalar";
    case CodecKernel::sse2:
      return "SSE2";
    case CodecKernel::avx2:
      return "AVX2";
    case CodecKernel::avx512:
      return "AVX-512";
  }
  return "?";
}

bool codec_kernel_supported(CodecKernel kernel) {
  return kernel_of(kernel) != nullptr;
}

CodecKernel codec_kernel() {
  return active_kernel().id;
}

bool set_codec_kernel(CodecKernel kernel) {
  const kernels::Kernel* k = kernel_of(kernel);
  if (k == nullptr) return false;
  g_kernel.store(k, std::memory_order_relaxed);
  return true;
}

// ----- piecewise reading -----------------------------------------------------------------------
//
// The reader follows the frame our writer produces: the head {"ok":true,"data":[ (or false), the
// array in the plain compact form, then the rest. While the bytes follow that form, the text read so
// far is fully determined by the bytes decoded (the compact form of a byte sequence is unique), so
// nothing of it is kept: the array is decoded as it arrives, an element cut by a feed boundary is
// carried over (at most three bytes). At the first byte outside the form the text so far is written
// back out and from then on kept whole, for the generic reader to decide at the end with its own
// message and position. After the array only the rest is kept (normally ,"error":""}).

namespace {

constexpr std::string_view kOkArray = R"({"ok":true,"data":[)";
constexpr std::string_view kRefusedArray = R"({"ok":false,"data":[)";
constexpr size_t kCommonHead = 6;  // {"ok":

}  // namespace

struct ResponseFrameReader::State {
  enum class Mode { head, array, rest, whole } mode = Mode::head;
  size_t fed = 0;
  std::string_view head;  // once known (after the byte that follows {"ok":)
  size_t head_matched = 0;
  std::vector<uint8_t> data;  // decoded bytes, `used` of them valid
  size_t used = 0;
  unsigned char carry[4];  // the start of an element cut by the end of a feed
  size_t carry_len = 0;
  std::vector<uint8_t> text;  // mode rest: the bytes after ']'; mode whole: the whole text

  // The text so far, written back out, followed by `more`: from here on it is kept whole.
  void go_whole(std::span<const uint8_t> more) {
    text.clear();
    if (mode == Mode::array) {
      text.reserve(head.size() + 4 * used + carry_len + more.size());
      text.insert(text.end(), head.begin(), head.end());
      size_t at = text.size();
      text.resize(at + 4 * used + 3);
      char* d = reinterpret_cast<char*>(text.data()) + at;
      d = write_elements(data.data(), data.data() + used, d,
                         reinterpret_cast<char*>(text.data()) + text.size());
      text.resize(static_cast<size_t>(d - reinterpret_cast<char*>(text.data())));
      text.insert(text.end(), carry, carry + carry_len);
    } else {  // head
      std::string_view seen = head.empty() ? kOkArray.substr(0, head_matched) : head.substr(0, head_matched);
      text.insert(text.end(), seen.begin(), seen.end());
    }
    text.insert(text.end(), more.begin(), more.end());
    data = {};
    used = 0;
    mode = Mode::whole;
  }

  void closed(std::span<const uint8_t> after) {
    mode = Mode::rest;
    text.assign(after.begin(), after.end());
  }

  void feed_head(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (head_matched == kCommonHead && head.empty()) {
        if (bytes[0] == 't')
          head = kOkArray;
        else if (bytes[0] == 'f')
          head = kRefusedArray;
        else
          return go_whole(bytes);
      }
      std::string_view want = head.empty() ? kOkArray : head;
      if (bytes[0] != static_cast<uint8_t>(want[head_matched])) return go_whole(bytes);
      ++head_matched;
      bytes = bytes.subspan(1);
      if (head_matched == want.size()) {
        mode = Mode::array;
        if (!bytes.empty() && bytes[0] == ']') return closed(bytes.subspan(1));  // []
        return feed_array(bytes);
      }
    }
  }

  void feed_array(std::span<const uint8_t> bytes) {
    // First the element carried over: a window of four bytes from the carry and the new ones.
    while (carry_len > 0) {
      if (carry_len + bytes.size() < 4) {
        std::memcpy(carry + carry_len, bytes.data(), bytes.size());
        carry_len += bytes.size();
        return;
      }
      unsigned char w[4];
      std::memcpy(w, carry, carry_len);
      std::memcpy(w + carry_len, bytes.data(), 4 - carry_len);
      Element el = read_element(w);
      if (el.bad || (el.separator != ',' && el.separator != ']')) return go_whole(bytes);
      push(static_cast<uint8_t>(el.value));
      size_t taken = el.length + 1;
      if (taken >= carry_len) {
        bytes = bytes.subspan(taken - carry_len);
        carry_len = 0;
      } else {
        std::memmove(carry, carry + taken, carry_len - taken);
        carry_len -= taken;
      }
      if (el.separator == ']') {
        // The array closed inside the carry: what is left of it follows the array.
        std::vector<uint8_t> after(carry, carry + carry_len);
        after.insert(after.end(), bytes.begin(), bytes.end());
        carry_len = 0;
        return closed(after);
      }
    }
    if (bytes.empty()) return;
    size_t room = bytes.size() / 2 + 1;
    if (data.size() < used + room) data.resize(std::max(used + room, data.size() + data.size() / 2));
    auto b = bytes.data(), e = b + bytes.size();
    Scan r = scan_elements(b, b, e, data.data() + used, false);
    used = static_cast<size_t>(r.dst - data.data());
    auto rest = bytes.subspan(static_cast<size_t>(r.s - b));
    switch (r.state) {
      case ScanState::closed:
        return closed(rest);
      case ScanState::fault:
        return go_whole(rest);
      case ScanState::more:
        std::memcpy(carry, rest.data(), rest.size());
        carry_len = rest.size();
        return;
    }
  }

  void push(uint8_t b) {
    if (used == data.size()) data.resize(std::max<size_t>(64, data.size() * 2));
    data[used++] = b;
  }

  ChunkResponse finish() {
    switch (mode) {
      case Mode::head:
        go_whole({});
        break;
      case Mode::array:
        // Cut inside the array: the generic reader gives the error.
        go_whole({});
        break;
      case Mode::rest:
        return finish_rest();
      case Mode::whole:
        break;
    }
    return decode_response_frame(std::span<const uint8_t>(text));
  }

  // The array read, the rest kept: the rest is read by the generic reader behind an empty array in
  // place of the real one, which gives the same outcome (nothing after the array depends on its
  // contents) at positions shifted by the array's length; the text has no line break before the
  // rest, so only columns of line 1 move.
  ChunkResponse finish_rest() {
    data.resize(used);
    std::string stand_in(head);
    stand_in += ']';
    stand_in.append(reinterpret_cast<const char*>(text.data()), text.size());
    try {
      ChunkResponse r = deserialize_chunk_response(stand_in);
      r.data = std::move(data);
      return r;
    } catch (const kv::json::DecodeError& e) {
      if (e.line() != 1) throw to_io_error(e);
      size_t shift = byte_array_size(data) - 2;
      throw to_io_error(e.at(1, e.column() + shift));
    }
  }
};

ResponseFrameReader::ResponseFrameReader() : state_(std::make_unique<State>()) {}
ResponseFrameReader::~ResponseFrameReader() = default;
ResponseFrameReader::ResponseFrameReader(ResponseFrameReader&&) noexcept = default;
ResponseFrameReader& ResponseFrameReader::operator=(ResponseFrameReader&&) noexcept = default;

void ResponseFrameReader::feed(std::span<const uint8_t> bytes) {
  State& st = *state_;
  st.fed += bytes.size();
  switch (st.mode) {
    case State::Mode::head:
      return st.feed_head(bytes);
    case State::Mode::array:
      return st.feed_array(bytes);
    case State::Mode::rest:
    case State::Mode::whole:
      st.text.insert(st.text.end(), bytes.begin(), bytes.end());
      return;
  }
}

ChunkResponse ResponseFrameReader::finish() {
  return state_->finish();
}

size_t ResponseFrameReader::size() const {
  return state_->fed;
}

// ----- piecewise writing -----------------------------------------------------------------------

struct ResponseFrameWriter::State {
  std::span<const uint8_t> data;
  std::string head;  // {"ok":true,"data":[ , with ] when the array is empty
  std::string tail;  // ,"error":"..."}
  size_t size = 0;
  size_t head_at = 0, tail_at = 0;
  size_t next_byte = 0;  // of data
  char pending[4];       // an element's text cut by the end of a piece
  unsigned pending_at = 0, pending_len = 0;
};

ResponseFrameWriter::ResponseFrameWriter(const ChunkResponse& response) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.data = response.data;
  st.head = response.ok ? kOkArray : kRefusedArray;
  if (response.data.empty()) st.head += ']';
  st.tail = kErrorKey;
  kv::json::write_string(st.tail, response.error);
  st.tail += '}';
  st.size = response_frame_size(response);
}

ResponseFrameWriter::~ResponseFrameWriter() = default;
ResponseFrameWriter::ResponseFrameWriter(ResponseFrameWriter&&) noexcept = default;
ResponseFrameWriter& ResponseFrameWriter::operator=(ResponseFrameWriter&&) noexcept = default;

size_t ResponseFrameWriter::size() const {
  return state_->size;
}

size_t ResponseFrameWriter::next(std::span<uint8_t> out) {
  State& st = *state_;
  char* const begin = reinterpret_cast<char*>(out.data());
  char* d = begin;
  char* const e = d + out.size();
  auto copy = [&](const char* from, size_t n) {
    n = std::min(n, static_cast<size_t>(e - d));
    if (n != 0) std::memcpy(d, from, n);
    d += n;
    return n;
  };
  st.head_at += copy(st.head.data() + st.head_at, st.head.size() - st.head_at);
  if (st.head_at < st.head.size()) return static_cast<size_t>(d - begin);
  st.pending_at += static_cast<unsigned>(copy(st.pending + st.pending_at, st.pending_len - st.pending_at));
  if (st.pending_at < st.pending_len) return static_cast<size_t>(d - begin);

  const size_t n = st.data.size();
  if (st.next_byte < n) {
    const uint8_t* in = st.data.data() + st.next_byte;
    const uint8_t* const last = st.data.data() + n - 1;  // written with ']' instead of ','
    if (in < last) {
      auto step = active_kernel().encode(in, last, d, e);
      in = step.in;
      d = step.out;
      for (; in < last && e - d >= 4; ++in) {
        std::memcpy(d, kByteTexts[*in].text, 4);
        d += text_len(*in);
      }
    }
    // Elements that may not fit whole: the cut one's remainder waits for the next piece.
    for (; in <= last && d < e; ++in) {
      std::memcpy(st.pending, kByteTexts[*in].text, 4);
      st.pending_len = text_len(*in);
      if (in == last) st.pending[st.pending_len - 1] = ']';
      st.pending_at = static_cast<unsigned>(copy(st.pending, st.pending_len));
    }
    st.next_byte = static_cast<size_t>(in - st.data.data());
    if (st.pending_at < st.pending_len || st.next_byte < n) return static_cast<size_t>(d - begin);
  }
  st.tail_at += copy(st.tail.data() + st.tail_at, st.tail.size() - st.tail_at);
  return static_cast<size_t>(d - begin);
}

}  // namespace kv::p2p
