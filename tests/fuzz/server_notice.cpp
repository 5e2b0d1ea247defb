// The signalling server's notices (webrtc/server_msgs.hpp): peek_json_type reads any strict JSON
// text or refuses with a DecodeError; is_server_notice never throws, says yes only for an object,
// and a text it takes for a notice is never also read as a peer's signal (the session hands each
// text to exactly one of the two).
#include <optional>

#include "check.hpp"
#include "core/json.hpp"
#include "webrtc/server_msgs.hpp"
#include "webrtc/signal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::webrtc;
  const auto text = fuzz::text(data, size);
  std::optional<JsonValue> value;
  try {
    value = peek_json_type(text);
    (void)value->describe();
  } catch (const kv::json::DecodeError&) {
  }
  if (!is_server_notice(text)) return 0;
  FUZZ_CHECK(value && value->kind == JsonValue::Kind::object);
  try {
    parse_signal(text);
    FUZZ_CHECK(!"a server notice was also read as a signal");
  } catch (const kv::json::DecodeError&) {
  }
  return 0;
}
