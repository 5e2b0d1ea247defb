// The client of the store's tracker: its base address, the encoding of ids in its URLs, and the
// eight operations of its HTTP API. Each operation is one exchange (the central chunk fetch up to
// five), awaited inside the caller's task, and throws kv::Error with a text the command flows show
// unchanged.
//
// Secrets: the token and the admin key are only ever placed in request headers. They are checked
// as header values before a request is built, never logged and never part of an error text, and
// since the HTTP client follows no redirect they never travel to another origin.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appdata/config.hpp"
#include "tracker/http_client.hpp"
#include "tracker/types.hpp"

namespace kv::tracker {

// What every tracker operation takes: the command's configuration (tracker address, token, device
// id, read at each call) and the HTTP client. Both are borrowed and must outlive the call.
struct TrackerClient {
  const app::Config& config;
  const HttpClient& http;
};

// Result of fetch_manifest.
struct ManifestReply {
  Manifest manifest;                     // the decoded reply body
  std::optional<std::string> watermark;  // first `x-kevantor-watermark` header, when readable as text
};

// The most requests of one fetch_chunk_central call, and the longest single wait on a 429.
inline constexpr int kMaxChunkAttempts = 5;
inline constexpr std::chrono::seconds kMaxRetryWait{10};
// The most a JSON reply (or the text of an error reply) may hold; a longer one is refused instead
// of being held. A manifest entry takes about 100 bytes, so this carries some 650 000 chunks (about
// 40 GiB in 64 KiB chunks), far beyond any release; an app or seed list is smaller still.
inline constexpr uint64_t kMaxJsonReply = 64u << 20;

// The configured tracker (an empty one included) or the built-in endpoint, with every trailing "/"
// removed.
std::string tracker_base_url(const app::Config& config);
// The configured tracker or the built-in endpoint, unchanged (for display).
std::string tracker_or_default(const app::Config& config);
// Percent-encodes every byte but A-Z, a-z, "-", ".", "@", "_" and "~" (digits included) as "%XX".
std::string encode_query_value(std::string_view text);
// The stored token (an empty one counts), or the error asking the user to log in.
std::string require_token(const app::Config& config);
// The wait a 429 reply asks for: its `retry-after` as whole seconds (one leading "+" allowed),
// 1 s when missing or not a 64-bit unsigned decimal, at most kMaxRetryWait.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after);

// GET /api/health: true for 2xx, false for any other status; throws when the exchange fails.
awaitable<bool> check_health(TrackerClient tc);
// POST /api/invite/redeem with {code, device id}. Errors: "兑换邀请码失败" (caused by the transport
// error), "兑换失败: HTTP {status} {body}", or "error decoding response body".
awaitable<RedeemResp> redeem_invite(TrackerClient tc, std::string code);
// GET /api/apps; the body is decoded whatever the status.
awaitable<std::vector<AppEntry>> list_apps(TrackerClient tc);
// GET /api/version?app=<app as typed, not encoded>; the body is decoded whatever the status.
awaitable<VersionResp> query_version(TrackerClient tc, std::string app);
// GET /api/download/{release}/manifest?device={device} with the token. Errors: the login request,
// "failed to parse header value", "下载 manifest 失败: HTTP {status} {body}", decoding errors.
awaitable<ManifestReply> fetch_manifest(TrackerClient tc, std::string release_id);
// GET /api/release/{release}/seeds; a body that cannot be read or decoded gives an empty list.
awaitable<std::vector<SeedNode>> list_seeds(TrackerClient tc, std::string release_id);
// GET /api/release/{release}/chunk/{index}?device={device} with the token: the raw body of a 2xx
// reply. On 429 waits retry_wait(retry-after) on a timer (the thread stays free) and asks again, at
// most kMaxChunkAttempts requests in all. `max_size` is the chunk's size from the manifest: a body
// announced or found to be longer is refused at once, so a reply never makes us hold more than the
// chunk. Errors: "中心取片失败: 节流重试 5 次仍被限流 index={}", "中心取片失败: HTTP {status} index={}
// attempt={}", transport and body errors (never retried).
awaitable<std::vector<uint8_t>> fetch_chunk_central(TrackerClient tc, std::string release_id, uint64_t index,
                                                    uint64_t max_size);
// POST /api/release/{release}/seeds with the admin key from KEVANTOR_ADMIN_KEY (read at every call,
// never kept). false without sending anything when the key is unset or not UTF-8; true on 2xx;
// any other status throws "HTTP {status}" (the caller names the step).
awaitable<bool> register_seeds(TrackerClient tc, std::string release_id, SeedRegisterReq req);

}  // namespace kv::tracker
