// The tracker's reply records (tracker/types.hpp). Each decoder refuses with a DecodeError or
// accepts; an accepted record written back as JSON reads again to the same record, so writing it a
// second time gives the same text.
#include "check.hpp"
#include "tracker/types.hpp"

namespace {

template <class T, class Parse>
void round_trip(std::string_view text, Parse parse) {
  T first;
  try {
    first = parse(text);
  } catch (const kv::json::DecodeError&) {
    return;
  }
  const std::string written = kv::json::encode(first);
  T second = parse(written);  // a throw here escapes: libFuzzer reports it as a crash
  FUZZ_CHECK(kv::json::encode(second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::tracker;
  const auto text = fuzz::text(data, size);
  round_trip<RedeemResp>(text, parse_redeem_resp);
  round_trip<AppsResp>(text, parse_apps_resp);
  round_trip<VersionResp>(text, parse_version_resp);
  round_trip<Manifest>(text, parse_manifest);
  round_trip<std::vector<SeedNode>>(text, parse_seed_nodes);
  return 0;
}
