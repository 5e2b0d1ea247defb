// The chunk request (p2p/chunk_protocol.hpp): the reader refuses with a DecodeError or accepts; an
// accepted request written back reads to the same request, the frame is that text, and the frame
// decoder gives the same request or the same error text.
#include "check.hpp"
#include "p2p/chunk_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::p2p;
  const auto text = fuzz::text(data, size);
  ChunkRequest request;
  try {
    request = deserialize_chunk_request(text);
  } catch (const kv::json::DecodeError& e) {
    try {
      decode_request_frame(fuzz::bytes(data, size));
      FUZZ_CHECK(!"the frame decoder accepted what the reader refused");
    } catch (const ChunkIoError& io) {
      FUZZ_CHECK(io.message() == e.what());
    }
    return 0;
  }
  FUZZ_CHECK(decode_request_frame(text) == request);
  const std::string written = serialize_chunk_request(request);
  FUZZ_CHECK(deserialize_chunk_request(written) == request);
  const auto frame = encode_request_frame(request);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()) == written);
  return 0;
}
