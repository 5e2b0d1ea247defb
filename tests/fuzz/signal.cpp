// Signalling texts (webrtc/signal.hpp): parse_signal refuses with a DecodeError or accepts, and an
// accepted signal written and read again is the same signal.
#include "webrtc/signal.hpp"
#include "check.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::webrtc;
  try {
    Signal s = parse_signal(fuzz::text(data, size));
    FUZZ_CHECK(parse_signal(serialize_signal(s)) == s);
  } catch (const kv::json::DecodeError&) {
  }
  return 0;
}
