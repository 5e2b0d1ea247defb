// The chunk response (p2p/chunk_protocol.hpp). Its byte array has a scanner of its own; on every
// input the scanner's reader must agree with the generic JSON reader on the same record: the same
// response, or the same error text; so must the scanner of every instruction-set path the CPU has,
// and the piecewise reader fed the input in pieces (same response, or same error kind and text). An
// accepted response written back (text and frame, whose announced size is exact, on every path and
// by the piecewise writer) reads to the same response.
#include <optional>

#include "check.hpp"
#include "p2p/chunk_protocol.hpp"

namespace {

using kv::p2p::CodecKernel;
constexpr CodecKernel kKernels[] = {CodecKernel::scalar, CodecKernel::sse2, CodecKernel::avx2,
                                    CodecKernel::avx512};

struct FrameOutcome {
  std::optional<kv::p2p::ChunkResponse> value;
  kv::p2p::ChunkIoError::Kind kind{};
  std::string error;
  bool operator==(const FrameOutcome&) const = default;
};

template <class F>
FrameOutcome frame_outcome(F&& decode) {
  try {
    return {decode(), {}, ""};
  } catch (const kv::p2p::ChunkIoError& e) {
    return {std::nullopt, e.kind(), e.message()};
  }
}

// The input fed in pieces whose lengths come from a generator seeded with `seed` (1 to `max_piece`).
FrameOutcome read_in_pieces(std::span<const uint8_t> in, uint32_t seed, uint32_t max_piece) {
  kv::p2p::ResponseFrameReader reader;
  for (size_t at = 0; at < in.size();) {
    seed = seed * 1664525u + 1013904223u;
    size_t n = std::min<size_t>(in.size() - at, 1 + (seed >> 8) % max_piece);
    reader.feed(in.subspan(at, n));
    at += n;
  }
  FUZZ_CHECK(reader.size() == in.size());
  return frame_outcome([&] { return reader.finish(); });
}

// The response as a plain record, read entirely by the generic reader.
struct GenericResponse {
  bool ok = false;
  std::vector<uint8_t> data;
  std::string error;
};

}  // namespace

template <>
struct kv::json::Record<GenericResponse> {
  static constexpr std::string_view name = "ChunkResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &GenericResponse::ok), field("data", &GenericResponse::data),
                      field_default("error", &GenericResponse::error));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::p2p;
  const auto text = fuzz::text(data, size);

  std::optional<ChunkResponse> hot, generic;
  std::string hot_error, generic_error;
  try {
    hot = deserialize_chunk_response(text);
  } catch (const kv::json::DecodeError& e) {
    hot_error = e.what();
  }
  try {
    auto g = kv::json::decode<GenericResponse>(text);
    generic = ChunkResponse{g.ok, std::move(g.data), std::move(g.error)};
  } catch (const kv::json::DecodeError& e) {
    generic_error = e.what();
  }
  if (hot != generic || hot_error != generic_error) {
    std::fprintf(stderr, "scanner: %s\ngeneric: %s\n", hot ? "(accepted)" : hot_error.c_str(),
                 generic ? "(accepted)" : generic_error.c_str());
    FUZZ_CHECK(!"the scanner and the generic reader disagree");
  }

  const auto in = fuzz::bytes(data, size);
  const CodecKernel in_use = kv::p2p::codec_kernel();
  const FrameOutcome whole = frame_outcome([&] { return kv::p2p::decode_response_frame(in); });
  const std::vector<uint8_t> frame_in_use = hot ? encode_response_frame(*hot) : std::vector<uint8_t>{};
  for (CodecKernel k : kKernels) {
    if (!kv::p2p::set_codec_kernel(k)) continue;
    FUZZ_CHECK(frame_outcome([&] { return kv::p2p::decode_response_frame(in); }) == whole);
    if (hot) FUZZ_CHECK(encode_response_frame(*hot) == frame_in_use);
  }
  kv::p2p::set_codec_kernel(in_use);
  FUZZ_CHECK(read_in_pieces(in, static_cast<uint32_t>(size), 1) == whole);
  FUZZ_CHECK(read_in_pieces(in, static_cast<uint32_t>(size), 9) == whole);
  FUZZ_CHECK(read_in_pieces(in, static_cast<uint32_t>(size) ^ 0x5bd1e995u, 300) == whole);

  if (!hot) return 0;

  const std::string written = serialize_chunk_response(*hot);
  FUZZ_CHECK(deserialize_chunk_response(written) == *hot);
  const auto frame = encode_response_frame(*hot);
  FUZZ_CHECK(frame.size() == response_frame_size(*hot));
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()) == written);
  FUZZ_CHECK(encode_response_frame(*hot, std::vector<uint8_t>(7, 1)) == frame);
  FUZZ_CHECK(decode_response_frame(frame) == *hot);
  std::vector<uint8_t> joined, piece(1 + size % 13);
  ResponseFrameWriter writer(*hot);
  FUZZ_CHECK(writer.size() == frame.size());
  while (size_t n = writer.next(piece)) joined.insert(joined.end(), piece.begin(), piece.begin() + n);
  FUZZ_CHECK(joined == frame);
  return 0;
}
