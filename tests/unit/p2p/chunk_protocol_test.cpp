/*
 * Tests the chunk request/response JSON codec: the exact texts it writes, what its readers accept,
 * the exact error texts they give, the frame layer's size caps and error kinds, and the piecewise
 * ResponseFrameReader and ResponseFrameWriter. The central check is agreement. For any text, the
 * fast response decoder must give the same value, or the same error text, as the generic kv::json
 * reader run on GenericResponse. Random texts and faults placed at each position drive that
 * comparison. UseKernel repeats each kernel-dependent test once per instruction-set path the CPU
 * supports.
 */
#include "p2p/chunk_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using kv::p2p::ChunkIoError;
using kv::p2p::ChunkRequest;
using kv::p2p::ChunkResponse;
using kv::p2p::CodecKernel;

// The same response declared as a plain record, read entirely by the generic JSON reader: the
// reference that the byte-array scanner must agree with.
struct GenericResponse {
  // The fields are in ChunkResponse's order, so decode_generic can move them across one by one.
  bool ok = false;
  std::vector<uint8_t> data;
  std::string error;
};

}  // namespace

// The record is named ChunkResponse so that generic error texts such as "expected struct
// ChunkResponse with 3 elements" read like the fast path's. error uses field_default, so a
// response without an error field decodes with an empty error, as the fast reader does.
template <>
struct kv::json::Record<GenericResponse> {
  static constexpr std::string_view name = "ChunkResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &GenericResponse::ok), field("data", &GenericResponse::data),
                      field_default("error", &GenericResponse::error));
};

namespace {

// Either the decoded response or the error text.
struct Outcome {
  // The defaulted == compares both members, so two decoders agree only if they accept with equal
  // values or refuse with identical text.
  std::optional<ChunkResponse> value;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Prints only the data size, not the bytes, so failures on long arrays stay readable.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.value) return os << "error: " << o.error;
  return os << "ok=" << o.value->ok << " data.size=" << o.value->data.size() << " error=" << o.value->error;
}

// The fast path; a DecodeError becomes an Outcome carrying its text.
Outcome decode_hot(std::string_view text) {
  try {
    return {kv::p2p::deserialize_chunk_response(text), ""};
  } catch (const kv::json::DecodeError& e) {
    return {std::nullopt, e.what()};
  }
}

// The reference path: decodes through the generic reader, then moves the fields into a
// ChunkResponse so both paths produce the same type.
Outcome decode_generic(std::string_view text) {
  try {
    auto g = kv::json::decode<GenericResponse>(text);
    return {ChunkResponse{g.ok, std::move(g.data), std::move(g.error)}, ""};
  } catch (const kv::json::DecodeError& e) {
    return {std::nullopt, e.what()};
  }
}

// "(decoded)" never matches any expected error text, so a request that is wrongly accepted fails
// the comparison.
std::string request_error(std::string_view text) {
  try {
    kv::p2p::deserialize_chunk_request(text);
  } catch (const kv::json::DecodeError& e) {
    return e.what();
  }
  return "(decoded)";
}

// The instruction-set paths this CPU has; each test that depends on them runs once per path.
std::vector<CodecKernel> supported_kernels() {
  // Keeps the candidate paths that codec_kernel_supported accepts, in the listed order.
  std::vector<CodecKernel> out;
  for (CodecKernel k : {CodecKernel::scalar, CodecKernel::sse2, CodecKernel::avx2, CodecKernel::avx512})
    if (kv::p2p::codec_kernel_supported(k)) out.push_back(k);
  return out;
}

// Forces one path for a scope, then restores the one in use.
class UseKernel {
 public:
  // Saves the active path before switching; switching to a path reported as supported is expected
  // to succeed.
  explicit UseKernel(CodecKernel k) : saved_(kv::p2p::codec_kernel()) {
    EXPECT_TRUE(kv::p2p::set_codec_kernel(k));
  }
  // Restores the saved path at scope end, so a later test does not run on a forced kernel.
  ~UseKernel() { kv::p2p::set_codec_kernel(saved_); }

 private:
  CodecKernel saved_;
};

// Declared here because the tests that call them come before their definitions.
void scanner_agrees_on_random_texts();
void scanner_agrees_for_a_fault_at_each_position();

// ----- writing ---------------------------------------------------------------------------------

TEST(ChunkProtocolWrite, ExactTexts) {
  using kv::p2p::serialize_chunk_request;
  using kv::p2p::serialize_chunk_response;
  // Keys are written in the order release_id, index, with no spaces.
  EXPECT_EQ(serialize_chunk_request({"r1", 7}), R"({"release_id":"r1","index":7})");
  // Quote, backslash and newline are escaped, non-ASCII text is written as is, and UINT64_MAX is
  // written in full.
  EXPECT_EQ(serialize_chunk_request({"a\"b\\c\nd中", UINT64_MAX}),
            R"({"release_id":"a\"b\\c\nd中","index":18446744073709551615})");
  EXPECT_EQ(serialize_chunk_response({false, {}, "本机无此分片"}),
            R"({"ok":false,"data":[],"error":"本机无此分片"})");
  EXPECT_EQ(serialize_chunk_response({true, {0, 10, 255}, ""}),
            R"({"ok":true,"data":[0,10,255],"error":""})");
  EXPECT_EQ(serialize_chunk_response({true, {9}, "\x01"}), R"({"ok":true,"data":[9],"error":"\u0001"})");
}

TEST(ChunkProtocolWrite, EveryByteValueMatchesGenericWriterAndRoundTrips) {
  std::vector<uint8_t> all(256);
  // The values run from 255 down to 0, so every byte value appears once.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
  std::string text;
  kv::p2p::write_byte_array(text, all);
  EXPECT_EQ(text, kv::json::encode(all));

  ChunkResponse r{true, all, ""};
  EXPECT_EQ(kv::p2p::deserialize_chunk_response(kv::p2p::serialize_chunk_response(r)), r);

  // Bytes of three digits each cost four bytes of text.
  ChunkResponse big{true, std::vector<uint8_t>(1000, 200), ""};
  // 1000 three-digit bytes plus 999 commas make 3999 characters, and the fixed text
  // {"ok":true,"data":[ plus ],"error":""} adds 32, for 4031 = 4 × 1000 + 31.
  EXPECT_EQ(kv::p2p::serialize_chunk_response(big).size(), 4 * 1000 + 31u);
}

// ----- reading ---------------------------------------------------------------------------------

TEST(ChunkProtocolRead, AcceptedRequests) {
  struct Case {
    std::string text;
    ChunkRequest want;
  } cases[] = {
      {R"({"release_id":"r1","index":7})", {"r1", 7}},
      {R"({"index":7,"release_id":"r1","extra":{"a":[1,{"b":null}],"c":"}"}})", {"r1", 7}},
      {R"(["r1",7])", {"r1", 7}},
      {"{\"release_id\":\"r1\",\"index\":7}\n", {"r1", 7}},
      {" \t{ \"release_id\" : \"r\\u4e2d\" , \"index\" : 18446744073709551615 }\r\n", {"r中", UINT64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kv::p2p::deserialize_chunk_request(c.text), c.want);
  }
}

// A column is where the reader stopped. For index -1 it is 29, the position of the 1, and an empty
// text reports column 0. -0 and 1e3 are read as floating point values, so neither is a u64.
TEST(ChunkProtocolRead, RefusedRequests) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"release_id":"r1","index":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"release_id":"r1","index":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 30"},
      {R"({"release_id":"r1","index":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 29"},
      {R"({"release_id":"r1","index":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 30"},
      {R"({"release_id":"r1","index":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 30"},
      {R"({"release_id":null,"index":7})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"release_id":"r1","index":7,"index":8})", "duplicate field `index` at line 1 column 36"},
      {R"({"release_id":"r1"})", "missing field `index` at line 1 column 19"},
      {R"(["r1"])", "invalid length 1, expected struct ChunkRequest with 2 elements at line 1 column 6"},
      {R"(["r1",7,8])", "trailing characters at line 1 column 9"},
      {R"({"release_id":"r1","index":7}x)", "trailing characters at line 1 column 30"},
      {R"({"release_id":"r1","index":7)", "EOF while parsing an object at line 1 column 28"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Each text must be refused with exactly the listed message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(request_error(c.text), c.error);
  }
}

TEST(ChunkProtocolRead, AcceptedResponses) {
  struct Case {
    std::string text;
    ChunkResponse want;
  } cases[] = {
      {R"({"ok":true,"data":[1,2]})", {true, {1, 2}, ""}},
      {R"({"ok":true,"data":[0,10,255],"error":"","x":[1,{"y":2}]})", {true, {0, 10, 255}, ""}},
      {R"({"error":"本机无此分片","data":[],"ok":false})", {false, {}, "本机无此分片"}},
      {R"([true,[7]])", {true, {7}, ""}},
      {R"([false,[],"e"])", {false, {}, "e"}},
      // Not the compact form: read by the generic reader, same result.
      {"{\"ok\":true,\"data\":[ 1 ,\n2,0 ]}", {true, {1, 2, 0}, ""}},
      {"{\"ok\":true,\"data\":[255]}  \n", {true, {255}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An error field may be missing, and the array form may have two or three elements; a missing
    // error reads as empty.
    EXPECT_EQ(kv::p2p::deserialize_chunk_response(c.text), c.want);
  }
}

TEST(ChunkProtocolRead, RefusedResponses) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"ok":true})", "missing field `data` at line 1 column 11"},
      {R"({"ok":true,"data":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"ok":true,"data":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {R"({"ok":true,"data":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 22"},
      {R"({"ok":true,"data":[-0]})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 21"},
      {R"({"ok":true,"data":[1,-0,2]})",
       "invalid type: floating point `-0.0`, expected u8 at line 1 column 23"},
      {R"({"ok":true,"data":[01]})", "invalid number at line 1 column 21"},
      {R"({"ok":true,"data":[1,]})", "trailing comma at line 1 column 22"},
      {R"({"ok":true,"data":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"ok":true,"data":"AQI="})",
       "invalid type: string \"AQI=\", expected a sequence at line 1 column 24"},
      {R"({"ok":true,"data":[1,2],"data":[3]})", "duplicate field `data` at line 1 column 30"},
      {R"({"ok":false,"data":[],"error":null})", "invalid type: null, expected a string at line 1 column 34"},
      {R"({"ok":"true","data":[]})", "invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"([true])", "invalid length 1, expected struct ChunkResponse with 3 elements at line 1 column 6"},
      {R"({"ok":true,"data":[1,2])", "EOF while parsing an object at line 1 column 23"},
      {R"({"ok":true,"data":[1,2)", "EOF while parsing a list at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome hot = decode_hot(c.text);
    EXPECT_EQ(hot.error, c.error);
    // The generic reader must refuse with the same text, so the fast path's errors cannot drift
    // from the reference.
    EXPECT_EQ(hot, decode_generic(c.text));
  }
}

// Random response texts, mostly near the compact form with faults of every kind mixed in: the
// scanner and the generic reader must give the same bytes or the same error text.
TEST(ChunkProtocolRead, ScannerAgreesWithGenericReaderOnRandomTexts) {
  for (CodecKernel kernel : supported_kernels()) {
    UseKernel use(kernel);
    SCOPED_TRACE(kv::p2p::codec_kernel_name(kernel));
    scanner_agrees_on_random_texts();
  }
}

// The fixed seed makes every run test the same texts.
void scanner_agrees_on_random_texts() {
  std::mt19937_64 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The values cover out-of-range numbers, signs, leading zeros, fractions and exponents,
  // whitespace inside an element, other JSON types, empty elements and malformed numbers.
  const char* odd_elements[] = {"256",   "260", "300", "299", "999", "1000", "-1",  "-0",   "00",
                                "07",    "1.5", "1e2", "2E0", " 3",  "4 ",   "\n5", "null", "true",
                                "\"6\"", "[7]", "{}",  "",    "+1",  "0x1",  "25 5"};
  const char* odd_tails[] = {"", ",", "]", "]]", ",]", " ]", "x", "\"", "}", "1"};
  size_t fast_accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    // Every 50th text holds 2000 to 4999 elements, long enough to cross many blocks; the rest hold
    // 0 to 11.
    size_t count = iter % 50 == 0 ? 2000 + pick(3000) : pick(12);
    // Separator and element faults each occur with probability fault_rate/200, and a bad tail with
    // probability fault_rate × 5/100.
    int fault_rate = static_cast<int>(pick(4));  // 0: plain compact array
    std::string data = "[";
    for (size_t i = 0; i < count; ++i) {
      if (i) data += pick(200) < static_cast<size_t>(fault_rate) ? (pick(2) ? ", " : ",,") : ",";
      if (pick(200) < static_cast<size_t>(fault_rate))
        data += odd_elements[pick(std::size(odd_elements))];
      else
        data += std::to_string(pick(256));
    }
    data += pick(100) < static_cast<size_t>(fault_rate) * 5 ? odd_tails[pick(std::size(odd_tails))] : "]";

    std::string text;
    // The four wrappers are the compact object, a reordered object with no error field, the array
    // form, and a duplicate data field that must always be refused.
    switch (pick(4)) {
      case 0:
        text = "{\"ok\":true,\"data\":" + data + ",\"error\":\"\"}";
        break;
      case 1:
        text = "{\"data\":" + data + ",\"ok\":false}";
        break;
      case 2:
        text = "[true," + data + "]";
        break;
      default:
        text = "{\"data\":" + data + ",\"data\":[],\"ok\":true}";
        break;
    }
    // Cuts the text to a random length from 0 to its full size.
    if (pick(10) == 0) text.resize(pick(text.size() + 1));  // cut short
    // Overwrites one character with a digit, separator, bracket, space, quote or minus.
    if (pick(10) == 0 && !text.empty()) text[pick(text.size())] = "0123456789,[] \"-"[pick(16)];

    SCOPED_TRACE(text.size() < 300 ? text : text.substr(0, 300) + "...");
    Outcome hot = decode_hot(text);
    // ASSERT stops at the first disagreement, so the trace shows that text.
    ASSERT_EQ(hot, decode_generic(text));
    if (hot.value && fault_rate == 0) ++fast_accepted;
  }
  // Counts accepted texts built with no array faults; they can still be refused after being cut or
  // overwritten.
  EXPECT_GT(fast_accepted, 1000u);  // the accepting paths were exercised, not only refusals
}

// One fault at every position of a long compact array (the scanner works in 64-byte blocks, so this
// puts a fault on each side of every block boundary and in the tail): same outcome as the generic
// reader.
TEST(ChunkProtocolRead, ScannerAgreesWithGenericReaderForAFaultAtEachPosition) {
  for (CodecKernel kernel : supported_kernels()) {
    UseKernel use(kernel);
    SCOPED_TRACE(kv::p2p::codec_kernel_name(kernel));
    scanner_agrees_for_a_fault_at_each_position();
  }
}

// Sets bytes[3] to 0 and bytes[4] to 255 so the array holds both extreme values among the 90
// random bytes.
void scanner_agrees_for_a_fault_at_each_position() {
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(90);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  bytes[3] = 0;
  bytes[4] = 255;
  const std::string base = kv::p2p::serialize_chunk_response({true, bytes, ""});
  const size_t first = base.find('[') + 1, last = base.find(']');
  size_t count = 0;
  // The range includes last, so the closing bracket is also replaced or has a fault inserted
  // before it.
  for (size_t at = first; at <= last; ++at) {
    // Each fault is tried twice: once replacing the character at the position and once inserted
    // before it.
    for (std::string_view fault : {",", " ", "0", "9", "]", "x", "-", ",,", "5]"}) {
      for (bool insert : {false, true}) {
        std::string text = base;
        if (insert)
          text.insert(at, fault);
        else
          text.replace(at, 1, fault);
        SCOPED_TRACE(text);
        ASSERT_EQ(decode_hot(text), decode_generic(text));
        ++count;
      }
    }
  }
  // Positions times 9 faults times 2 modes must exceed 3000, showing that the loop ran over a long
  // array.
  EXPECT_GT(count, 3000u);
}

// ----- frames ----------------------------------------------------------------------------------

// The request-response layer hands the codec at most the cap's worth of a stream; these are the
// texts it sees.
std::string_view cut_at(std::string_view text, size_t cap) {
  // substr clamps, so a cap larger than the text returns the whole text.
  return text.substr(0, cap);
}

// A response of exactly `size` bytes: three-digit bytes, the remainder made up in `error`.
std::string response_of_size(size_t size) {
  // A frame of 4n + 31 bytes with n bytes of value 200 and an empty error, with the remainder
  // padded into error. For size 40: n = 2 gives 39 bytes, and one "x" makes 40.
  size_t n = (size - 31) / 4;
  std::string text = kv::p2p::serialize_chunk_response(
      {true, std::vector<uint8_t>(n, 200), std::string((size - 31) % 4, 'x')});
  EXPECT_EQ(text.size(), size);
  return text;
}

TEST(ChunkProtocolFrame, ResponseCapEdges) {
  using kv::p2p::kMaxResponseBytes;
  // A frame exactly at the cap must decode in full.
  std::string exact = response_of_size(kMaxResponseBytes);
  auto r = kv::p2p::decode_response_frame(cut_at(exact, kMaxResponseBytes));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.data.size(), (kMaxResponseBytes - 31) / 4);

  // One byte over the cap, the cut drops the closing brace, so the reader hits the end inside the
  // object and reports unexpected_eof.
  std::string over = response_of_size(kMaxResponseBytes + 1);
  try {
    kv::p2p::decode_response_frame(cut_at(over, kMaxResponseBytes));
    ADD_FAILURE() << "decoded a response cut at the cap";
  } catch (const ChunkIoError& e) {
    EXPECT_EQ(e.kind(), ChunkIoError::Kind::unexpected_eof);
    EXPECT_EQ(e.message(), "EOF while parsing an object at line 1 column 10485760");
  }
}

TEST(ChunkProtocolFrame, RequestCapEdges) {
  using kv::p2p::kMaxRequestBytes;
  // The length of a request with an empty release_id and index 0; release_id is then filled up to
  // the cap.
  const size_t frame_bytes = std::string_view(R"({"release_id":"","index":0})").size();
  std::string exact = kv::p2p::serialize_chunk_request({std::string(kMaxRequestBytes - frame_bytes, 'a'), 0});
  ASSERT_EQ(exact.size(), kMaxRequestBytes);
  EXPECT_EQ(kv::p2p::decode_request_frame(cut_at(exact, kMaxRequestBytes)).release_id.size(),
            kMaxRequestBytes - frame_bytes);

  // A release_id of cap characters alone overflows the cap, so the cut falls inside the string.
  std::string over = kv::p2p::serialize_chunk_request({std::string(kMaxRequestBytes, 'a'), 0});
  try {
    kv::p2p::decode_request_frame(cut_at(over, kMaxRequestBytes));
    ADD_FAILURE() << "decoded a request longer than the cap";
  } catch (const ChunkIoError& e) {
    EXPECT_EQ(e.kind(), ChunkIoError::Kind::unexpected_eof);
    EXPECT_EQ(e.message(), "EOF while parsing a string at line 1 column 1048576");
  }
}

// A truncated text gives unexpected_eof. Trailing characters, an out-of-range byte or a missing
// field give invalid_data. The message stays the reader's own text.
TEST(ChunkProtocolFrame, DecodingFailuresBecomeIoErrors) {
  struct Case {
    std::string text;
    ChunkIoError::Kind kind;
  } cases[] = {
      {"", ChunkIoError::Kind::unexpected_eof},
      {R"({"ok":true,"data":[1,2)", ChunkIoError::Kind::unexpected_eof},
      {R"({"ok":true,"data":[1,2]}x)", ChunkIoError::Kind::invalid_data},
      {R"({"ok":true,"data":[300]})", ChunkIoError::Kind::invalid_data},
      {R"({"ok":true})", ChunkIoError::Kind::invalid_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      kv::p2p::decode_response_frame(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const ChunkIoError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), decode_hot(c.text).error);  // the reader's text, unchanged
    }
  }
  try {
    kv::p2p::decode_request_frame(std::string_view(R"({"release_id":7,"index":0})"));
    ADD_FAILURE() << "decoded";
  } catch (const ChunkIoError& e) {
    EXPECT_EQ(e.kind(), ChunkIoError::Kind::invalid_data);
    EXPECT_EQ(e.message(), "invalid type: integer `7`, expected a string at line 1 column 15");
  }
}

TEST(ChunkProtocolFrame, FramesAreTheTextsAsBytes) {
  ChunkRequest req{"r1", 7};
  auto req_bytes = kv::p2p::encode_request_frame(req);
  EXPECT_EQ(std::string(req_bytes.begin(), req_bytes.end()), kv::p2p::serialize_chunk_request(req));
  // The decoders also accept the frame as a span of bytes.
  EXPECT_EQ(kv::p2p::decode_request_frame(std::span<const uint8_t>(req_bytes)), req);

  // The error is one backslash, written escaped in the frame.
  ChunkResponse resp{true, {0, 10, 255}, "\\"};
  auto resp_bytes = kv::p2p::encode_response_frame(resp);
  EXPECT_EQ(std::string(resp_bytes.begin(), resp_bytes.end()),
            R"({"ok":true,"data":[0,10,255],"error":"\\"})");
  EXPECT_EQ(kv::p2p::decode_response_frame(std::span<const uint8_t>(resp_bytes)), resp);
}

// A responder writes into a reused buffer sized by response_frame_size: same bytes, exact size,
// whatever the buffer held before.
TEST(ChunkProtocolFrame, ReusedBufferAndFrameSize) {
  std::vector<uint8_t> every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  const ChunkResponse cases[] = {
      {true, {}, ""},
      {true, {0}, ""},
      {true, every, ""},
      {false, {}, "本机无此分片"},
      {false, {}, "quote \" and \\ and \n and \x01"},
  };
  for (const auto& resp : cases) {
    auto plain = kv::p2p::encode_response_frame(resp);
    // response_frame_size must predict the exact length without encoding.
    EXPECT_EQ(kv::p2p::response_frame_size(resp), plain.size()) << resp.error;
    std::vector<uint8_t> old(7000, 'x');
    auto reused = kv::p2p::encode_response_frame(resp, std::move(old));
    EXPECT_EQ(reused, plain) << resp.error;
  }
}

// ----- instruction-set paths --------------------------------------------------------------------

// Every path writes what the generic writer writes, for lengths on both sides of the block sizes and
// for bytes of each digit count alone and mixed.
TEST(ChunkProtocolKernels, EveryPathWritesTheGenericText) {
  std::mt19937 rng(3);
  struct Pattern {
    const char* name;
    int lo, hi;
  } patterns[] = {{"one digit", 0, 9}, {"two digits", 10, 99}, {"three digits", 100, 255}, {"mixed", 0, 255}};
  for (CodecKernel kernel : supported_kernels()) {
    UseKernel use(kernel);
    for (const auto& p : patterns) {
      for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 127, 255, 256, 257, 1000, 4099}) {
        SCOPED_TRACE(std::string(kv::p2p::codec_kernel_name(kernel)) + " " + p.name +
                     " n=" + std::to_string(n));
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(p.lo + static_cast<int>(rng() % (p.hi - p.lo + 1)));
        ChunkResponse r{true, bytes, ""};
        const std::string text = kv::p2p::serialize_chunk_response(r);
        // Every path must write the generic encoding inside the fixed frame, predict its size and
        // read it back.
        ASSERT_EQ(text, R"({"ok":true,"data":)" + kv::json::encode(bytes) + R"(,"error":""})");
        ASSERT_EQ(kv::p2p::response_frame_size(r), text.size());
        ASSERT_EQ(kv::p2p::deserialize_chunk_response(text), r);
      }
    }
  }
}

// ----- piecewise reading and writing -------------------------------------------------------------

Outcome decode_frame(std::string_view frame) {
  try {
    return {kv::p2p::decode_response_frame(frame), ""};
  } catch (const ChunkIoError& e) {
    return {std::nullopt,
            (e.kind() == ChunkIoError::Kind::unexpected_eof ? "eof: " : "invalid: ") + e.message()};
  }
}

// Feeds `frame` cut at the given offsets (ascending) and reads the outcome like decode_frame.
Outcome read_in_pieces(std::string_view frame, const std::vector<size_t>& cuts) {
  // Feeds the text between consecutive cuts, then the rest. A cut at 0 or a repeated cut feeds an
  // empty piece. The reader's size must equal the total bytes fed.
  kv::p2p::ResponseFrameReader reader;
  size_t at = 0;
  for (size_t cut : cuts) {
    reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()) + at, cut - at));
    at = cut;
  }
  reader.feed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()) + at, frame.size() - at));
  EXPECT_EQ(reader.size(), frame.size());
  try {
    return {reader.finish(), ""};
  } catch (const ChunkIoError& e) {
    return {std::nullopt,
            (e.kind() == ChunkIoError::Kind::unexpected_eof ? "eof: " : "invalid: ") + e.message()};
  }
}

// Frames the reader must treat exactly as decode_response_frame does: our writer's form (which it
// decodes as it goes), every other accepted form, and faults in the head, in the array and after it.
std::vector<std::string> piecewise_frames() {
  // The 700-byte array encodes to text long enough to span several blocks on every path.
  std::mt19937 rng(11);
  std::vector<uint8_t> bytes(700);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const std::string long_array = kv::json::encode(bytes);  // several blocks of every path
  std::string faulty_late = long_array;
  // The "0" lands nine characters before the array's end, inside one of its last elements.
  faulty_late.insert(faulty_late.size() - 9, "0");  // a leading zero or a fourth digit near the end
  // The frames are the exact writer form, a long array, other accepted layouts, and refused forms:
  // truncated, bad numbers, bad commas, duplicate fields, a null error, trailing text, and an
  // array with no end.
  return {
      R"({"ok":true,"data":[0,10,255],"error":""})",
      R"({"ok":false,"data":[],"error":"本机无此分片"})",
      R"({"ok":true,"data":)" + long_array + R"(,"error":""})",
      R"({"ok":true,"data":[1,2]})",
      R"({"ok":true,"data":[7],"error":"e","x":{"y":[1]}}  )"
      "\n",
      R"({"data":[1,2],"ok":true})",
      R"([true,[7,8]])",
      "{\"ok\":true,\"data\":[ 1,2]}",
      "{\"ok\":true,\"data\":[1,2],\n\"error\":5}",  // an error on line 2
      "",
      R"({"ok":tr)",
      R"({"ok":true,"data":[1,2)",
      R"({"ok":true,"data":[1,2])",
      R"({"ok":true,"data":[1,256]})",
      R"({"ok":true,"data":[01]})",
      R"({"ok":true,"data":[1,,2]})",
      R"({"ok":true,"data":[1,2,]})",
      R"({"ok":true,"data":[,1]})",
      R"({"ok":true,"data":[1234]})",
      R"({"ok":true,"data":[1],"data":[2]})",
      R"({"ok":true,"data":[1,2],"error":null})",
      R"({"ok":true,"data":[1,2],"error":""}x)",
      R"({"ok":true,"data":)" + long_array + R"(,"ok":false})",
      R"({"ok":true,"data":)" + faulty_late + R"(,"error":""})",
      R"({"ok":true,"data":)" + long_array.substr(0, 1500),
  };
}

TEST(ChunkProtocolPiecewise, ReaderMatchesWholeFrameAtEverySplit) {
  const auto frames = piecewise_frames();
  for (CodecKernel kernel : supported_kernels()) {
    UseKernel use(kernel);
    std::mt19937 rng(5);
    for (const std::string& frame : frames) {
      SCOPED_TRACE(std::string(kv::p2p::codec_kernel_name(kernel)) + ": " + frame.substr(0, 80));
      const Outcome whole = decode_frame(frame);
      ASSERT_EQ(read_in_pieces(frame, {}), whole);
      // Every single split point, including 0 and the full length, must give the whole-frame
      // outcome.
      for (size_t cut = 0; cut <= frame.size(); ++cut) ASSERT_EQ(read_in_pieces(frame, {cut}), whole) << cut;
      std::vector<size_t> every(frame.size());
      for (size_t i = 0; i < every.size(); ++i) every[i] = i;
      // One byte per piece, after an empty first piece from the cut at 0.
      ASSERT_EQ(read_in_pieces(frame, every), whole);
      for (int round = 0; round < 20; ++round) {
        std::vector<size_t> cuts;
        // Each gap is 1 to 90 bytes, so the cuts are strictly ascending and below the frame size.
        for (size_t at = 0; (at += 1 + rng() % 90) < frame.size();) cuts.push_back(at);
        ASSERT_EQ(read_in_pieces(frame, cuts), whole);
      }
    }
  }
}

// A full-size chunk in the pieces a stream delivers, with the text cut at the read cap.
TEST(ChunkProtocolPiecewise, ReaderOnLargeFrames) {
  std::mt19937 rng(13);
  // 300000 bytes, fed in pieces of up to 70000, as a stream might deliver them.
  ChunkResponse r{true, std::vector<uint8_t>(300'000), ""};
  for (auto& b : r.data) b = static_cast<uint8_t>(rng());
  const auto bytes = kv::p2p::encode_response_frame(r);
  const std::string frame(bytes.begin(), bytes.end());
  std::vector<size_t> cuts;
  for (size_t at = 0; (at += 1 + rng() % 70'000) < frame.size();) cuts.push_back(at);
  EXPECT_EQ(read_in_pieces(frame, cuts), (Outcome{r, ""}));
  // Dropping the last 40 characters ends the text inside the array; the piecewise outcome must
  // equal the whole-text outcome.
  const std::string cut_short = frame.substr(0, frame.size() - 40);
  EXPECT_EQ(read_in_pieces(cut_short, cuts), decode_frame(cut_short));
}

TEST(ChunkProtocolPiecewise, WriterPiecesAreTheFrame) {
  std::vector<uint8_t> every(256), random(20'000);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  std::mt19937 rng(17);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  const ChunkResponse responses[] = {
      {true, {}, ""},           {false, {}, "本机无此分片"}, {true, {7}, ""},
      {true, every, "q\"\\\n"}, {true, random, ""},
  };
  for (CodecKernel kernel : supported_kernels()) {
    UseKernel use(kernel);
    for (const auto& r : responses) {
      const auto frame = kv::p2p::encode_response_frame(r);
      // The last piece size is larger than the frame, so the writer must hand over everything in
      // one call.
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, frame.size() + 100}) {
        SCOPED_TRACE(std::string(kv::p2p::codec_kernel_name(kernel)) +
                     " bytes=" + std::to_string(r.data.size()) + " piece=" + std::to_string(piece));
        kv::p2p::ResponseFrameWriter writer(r);
        EXPECT_EQ(writer.size(), frame.size());
        std::vector<uint8_t> joined, buf(piece);
        // next fills buf and returns how many bytes it wrote, and 0 once the frame is finished.
        while (size_t n = writer.next(buf)) {
          // Every piece before the last must fill buf completely.
          ASSERT_TRUE(n == piece || joined.size() + n == frame.size()) << "a short piece before the end";
          joined.insert(joined.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        }
        EXPECT_EQ(joined, frame);
        // Calling next again after the end keeps returning 0.
        EXPECT_EQ(writer.next(buf), 0u);
      }
    }
  }
}

}  // namespace
