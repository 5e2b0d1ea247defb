// libFuzzer entry point for the message readers (built with -DKV_FUZZ=ON and clang):
//   fuzz_webrtc_readers -max_len=4096 corpus/
// Every reader must refuse or accept without crashing, and what it accepts must survive a round trip:
// a read message written and read again is the same message, and an accepted base64 text is exactly
// the encoding of its bytes (the decoder is canonical).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "webrtc/data_msg.hpp"
#include "webrtc/server_msgs.hpp"
#include "webrtc/signal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::webrtc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Signal s = parse_signal(text);
    if (!(parse_signal(serialize_signal(s)) == s)) std::abort();
  } catch (const kv::json::DecodeError&) {
  }
  try {
    DataMsg m = parse_data_msg(text);
    if (!(parse_data_msg(serialize_data_msg(m)) == m)) std::abort();
  } catch (const kv::json::DecodeError&) {
  }
  (void)is_server_notice(text);
  try {
    auto bytes = kv::base64::decode(text);
    if (kv::base64::encode(bytes) != text) std::abort();
  } catch (const kv::Error&) {
  }
  return 0;
}
