/*
 * Binds the tracker's request and reply types to the JSON encoder and decoder, one function per
 * message. Whatever the decoder throws passes up unchanged to the tracker client, which turns it
 * into a body-decoding error.
 */
#include "tracker/types.hpp"

namespace kv::tracker {

std::string write_redeem_body(const RedeemReq& req) {
  return json::encode(req);
}
std::string write_seed_body(const SeedRegisterReq& req) {
  return json::encode(req);
}

RedeemResp parse_redeem_resp(std::string_view body) {
  return json::decode<RedeemResp>(body);
}
AppsResp parse_apps_resp(std::string_view body) {
  return json::decode<AppsResp>(body);
}
VersionResp parse_version_resp(std::string_view body) {
  return json::decode<VersionResp>(body);
}
Manifest parse_manifest(std::string_view body) {
  return json::decode<Manifest>(body);
}
std::vector<SeedNode> parse_seed_nodes(std::string_view body) {
  return json::decode<std::vector<SeedNode>>(body);
}

}  // namespace kv::tracker
