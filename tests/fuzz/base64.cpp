// Base64 (core/base64.hpp): decode refuses with a kv::Error or accepts, and since every byte string
// has exactly one accepted text, an accepted text is exactly the encoding of its bytes.
#include "core/base64.hpp"
#include "check.hpp"
#include "core/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  try {
    auto bytes = kv::base64::decode(text);
    FUZZ_CHECK(kv::base64::encode(bytes) == text);
  } catch (const kv::Error&) {
  }
  // The other direction on the same input: its encoding has the announced length and decodes back.
  const std::string encoded = kv::base64::encode(text);
  FUZZ_CHECK(encoded.size() == kv::base64::encoded_size(size));
  auto back = kv::base64::decode(encoded);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(back.data()), back.size()) == text);
  return 0;
}
