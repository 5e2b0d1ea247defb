// Data-channel messages (webrtc/data_msg.hpp): parse_data_msg refuses with a DecodeError or accepts,
// and an accepted message written and read again is the same message.
#include "webrtc/data_msg.hpp"
#include "check.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::webrtc;
  try {
    DataMsg m = parse_data_msg(fuzz::text(data, size));
    FUZZ_CHECK(parse_data_msg(serialize_data_msg(m)) == m);
  } catch (const kv::json::DecodeError&) {
  }
  return 0;
}
