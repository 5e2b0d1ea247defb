// The tracker's JSON bodies: the two request bodies this client writes and the reply records it
// reads, declared once as kv::json records so that reading and writing follow the field lists.
//
// Reading is strict: keys in any order, unknown keys skipped, a declared key given twice refused,
// the first missing required field (in declaration order) reported, the array form of a record
// accepted, and nothing but whitespace after the body. Failures are thrown as kv::json::DecodeError
// whose what() is "{message} at line {L} column {C}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace kv::tracker {

// ----- request bodies (written, never read) ---------------------------------------------------

// Body of POST /api/invite/redeem.
struct RedeemReq {
  std::string code;       // the invite code given to `login --code`, unchanged
  std::string device_id;  // this installation's device id
};

// Body of POST /api/release/{id}/seeds: announces which chunks of a release this device holds.
struct SeedRegisterReq {
  std::string device_id;           // this installation's device id (empty after a download)
  std::vector<uint64_t> chunks;    // indices of the chunks held, in the order the caller collected them
  std::string peer_id;             // the P2P node's peer id in base58
  std::vector<std::string> addrs;  // the node's listen addresses as multiaddress texts
};

// ----- reply records (read, never written) ------------------------------------------------------

// Reply of the invite redemption.
struct RedeemResp {
  std::string token;       // access token, sent later as `x-kevantor-token`
  std::string expires_at;  // expiry as the tracker writes it; stored, never interpreted
  std::string device_id;   // the device the token is bound to
};

// One app of the store.
struct AppEntry {
  std::string id;          // the app's identifier
  std::string name;        // display name
  std::string version;     // current version
  std::string release_id;  // release that `download` takes for this version
  bool signed_ = false;    // whether the tracker marks the release as signed (JSON key "signed")
};

// Reply of the app list.
struct AppsResp {
  std::vector<AppEntry> apps;
};

// Reply of the version query.
struct VersionResp {
  std::string current;  // the app's current version
};

// One chunk of a release.
struct ChunkMeta {
  uint64_t index = 0;  // position of the chunk; the bundle is the chunks in ascending index order
  uint64_t size = 0;   // length in bytes
  std::string sha256;  // lower-case hexadecimal SHA-256 of the chunk (compared as text)
};

// Description of one release.
struct Manifest {
  std::string release_id;                // the release
  std::string app;                       // the app it belongs to
  std::string version;                   // the release's version
  uint64_t total_size = 0;               // length of the whole bundle in bytes
  uint64_t chunk_size = 0;               // the release's chunk length in bytes
  std::vector<ChunkMeta> chunks;         // the bundle's chunks in the tracker's order
  std::string bundle_sha256;             // lower-case hexadecimal SHA-256 of the whole bundle
  std::optional<std::string> cert;       // carried along; absent or null reads as none
  std::optional<std::string> signature;  // carried along; absent or null reads as none
};

// One seed of a release, as listed by the tracker.
struct SeedNode {
  std::string device_id;               // the seed's device id
  std::string release_id;              // the release it serves
  std::vector<uint64_t> chunks;        // chunk indices the seed holds
  std::optional<std::string> peer_id;  // P2P peer id; a seed without one is never dialled
  std::vector<std::string> addrs;      // multiaddresses; absent reads as empty, null is refused
};

// ----- writers (compact JSON, fields in declaration order; cannot fail) -----------------------

std::string write_redeem_body(const RedeemReq& req);
std::string write_seed_body(const SeedRegisterReq& req);

// ----- whole-body decoders (throw kv::json::DecodeError) --------------------------------------

RedeemResp parse_redeem_resp(std::string_view body);
AppsResp parse_apps_resp(std::string_view body);
VersionResp parse_version_resp(std::string_view body);
Manifest parse_manifest(std::string_view body);
std::vector<SeedNode> parse_seed_nodes(std::string_view body);

}  // namespace kv::tracker

// ----- record declarations ---------------------------------------------------------------------

namespace kv::json {

template <>
struct Record<kv::tracker::RedeemReq> {
  using T = kv::tracker::RedeemReq;
  static constexpr std::string_view name = "RedeemReq";
  static constexpr auto fields = std::make_tuple(field("code", &T::code), field("device_id", &T::device_id));
};

template <>
struct Record<kv::tracker::SeedRegisterReq> {
  using T = kv::tracker::SeedRegisterReq;
  static constexpr std::string_view name = "SeedRegisterReq";
  static constexpr auto fields =
      std::make_tuple(field("device_id", &T::device_id), field("chunks", &T::chunks),
                      field("peer_id", &T::peer_id), field("addrs", &T::addrs));
};

template <>
struct Record<kv::tracker::RedeemResp> {
  using T = kv::tracker::RedeemResp;
  static constexpr std::string_view name = "RedeemResp";
  static constexpr auto fields = std::make_tuple(
      field("token", &T::token), field("expires_at", &T::expires_at), field("device_id", &T::device_id));
};

template <>
struct Record<kv::tracker::AppEntry> {
  using T = kv::tracker::AppEntry;
  static constexpr std::string_view name = "AppEntry";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("version", &T::version),
                      field("release_id", &T::release_id), field("signed", &T::signed_));
};

template <>
struct Record<kv::tracker::AppsResp> {
  using T = kv::tracker::AppsResp;
  static constexpr std::string_view name = "AppsResp";
  static constexpr auto fields = std::make_tuple(field("apps", &T::apps));
};

template <>
struct Record<kv::tracker::VersionResp> {
  using T = kv::tracker::VersionResp;
  static constexpr std::string_view name = "VersionResp";
  static constexpr auto fields = std::make_tuple(field("current", &T::current));
};

template <>
struct Record<kv::tracker::ChunkMeta> {
  using T = kv::tracker::ChunkMeta;
  static constexpr std::string_view name = "ChunkMeta";
  static constexpr auto fields =
      std::make_tuple(field("index", &T::index), field("size", &T::size), field("sha256", &T::sha256));
};

template <>
struct Record<kv::tracker::Manifest> {
  using T = kv::tracker::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(
      field("release_id", &T::release_id), field("app", &T::app), field("version", &T::version),
      field("total_size", &T::total_size), field("chunk_size", &T::chunk_size), field("chunks", &T::chunks),
      field("bundle_sha256", &T::bundle_sha256), field("cert", &T::cert), field("signature", &T::signature));
};

template <>
struct Record<kv::tracker::SeedNode> {
  using T = kv::tracker::SeedNode;
  static constexpr std::string_view name = "SeedNode";
  static constexpr auto fields = std::make_tuple(
      field("device_id", &T::device_id), field("release_id", &T::release_id), field("chunks", &T::chunks),
      field("peer_id", &T::peer_id), field_default("addrs", &T::addrs));
};

}  // namespace kv::json
