// The chunk response (p2p/chunk_protocol.hpp). Its byte array has a scanner of its own; on every
// input the scanner's reader must agree with the generic JSON reader on the same record: the same
// response, or the same error text. An accepted response written back (text and frame, whose
// announced size is exact) reads to the same response.
#include <optional>

#include "check.hpp"
#include "p2p/chunk_protocol.hpp"

namespace {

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
  if (!hot) return 0;

  const std::string written = serialize_chunk_response(*hot);
  FUZZ_CHECK(deserialize_chunk_response(written) == *hot);
  const auto frame = encode_response_frame(*hot);
  FUZZ_CHECK(frame.size() == response_frame_size(*hot));
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()) == written);
  FUZZ_CHECK(encode_response_frame(*hot, std::vector<uint8_t>(7, 1)) == frame);
  FUZZ_CHECK(decode_response_frame(frame) == *hot);
  return 0;
}
