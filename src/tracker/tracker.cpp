/*
 * Talks to the tracker's HTTP API. Each call builds a request on the configured base URL, sends it
 * through the client's HTTP object, then checks the status or decodes the JSON body with the parse
 * functions from types. Release ids and device ids are percent-encoded with the tracker's value
 * set; the app name in query_version is not. Calls that need authorisation take the redeemed token
 * from the config and check it as a header value before sending. Non-2xx replies become errors
 * carrying the status and, where readable, the body; chunk fetches retry 429 replies after the
 * server's Retry-After wait.
 */
#include "tracker/tracker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <exception>
#include <limits>
#include <new>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"

namespace kv::tracker {

namespace asio = boost::asio;

namespace {

// Any status from 200 through 299 counts as success: 204 and 299 pass, 300 does not.
bool is_2xx(unsigned status) {
  return status >= 200 && status <= 299;
}

// The reply body as text for an error message; empty when it cannot be read.
awaitable<std::string> body_text_or_empty(HttpResponse& resp) {
  std::string text;
  try {
    text = text::utf8_lossy(co_await resp.read_body(kMaxJsonReply));
  } catch (const std::exception&) {
    // A failed read leaves the error message without a body rather than hiding the HTTP status
    // behind a read error.
    text.clear();
  }
  co_return text;
}

// Reads the whole body and decodes it; a decoding failure becomes the client's body-decoding error
// with the JSON reader's message as its cause. A read failure passes up unchanged.
template <class T, class Parse>
awaitable<T> read_and_decode(HttpResponse& resp, Parse parse) {
  std::string body = co_await resp.read_body(kMaxJsonReply);
  try {
    co_return parse(body);
  } catch (const json::DecodeError& e) {
    // Only the decoder's error is rewrapped; anything else parse throws passes up as it is.
    throw Error(e.what()).context("error decoding response body");
  }
}

void check_header_value(std::string_view value) {
  // Runs before the request is built, so a token or key with characters a header cannot carry
  // fails before anything is sent.
  if (!is_valid_header_value(value)) throw Error("failed to parse header value");
}

// The body as bytes; a copy that cannot be had is an error like any other body failure.
std::vector<uint8_t> to_bytes(const std::string& body) {
  try {
    return std::vector<uint8_t>(body.begin(), body.end());
  } catch (const std::bad_alloc&) {
    // Only bad_alloc is caught; the outer message is the general body error, with the
    // out-of-memory error nested as its cause.
    throw Error("request or response body error", Error("out of memory while reading the response body"));
  }
}

}  // namespace

std::string tracker_or_default(const app::Config& config) {
  // An unset tracker falls back to the built-in default; a set but empty string is used as it is.
  return config.tracker ? *config.tracker : std::string(app::kDefaultTracker);
}

std::string tracker_base_url(const app::Config& config) {
  // All trailing slashes go, so "a//" becomes "a" and every path appended later starts with
  // exactly one slash.
  std::string base = tracker_or_default(config);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string encode_query_value(std::string_view text) {
  return percent::encode(text, percent::kTrackerValue);
}

// Throws before any request is made when no token has been redeemed yet.
std::string require_token(const app::Config& config) {
  if (!config.token) throw Error("尚未兑换邀请码，请先运行 login --code <邀请码>");
  return *config.token;
}

// Reads Retry-After only as whole seconds: an optional leading plus, then decimal digits. Missing,
// empty, non-digit (an HTTP date, "3.5") or overflowing values give one second, and values above
// kMaxRetryWait are clamped to it. For example, "+7" waits 7 s and "abc" waits 1 s.
std::chrono::seconds retry_wait(std::optional<std::string_view> retry_after) {
  const auto fallback = std::chrono::seconds(1);
  auto text = header_text(retry_after);
  if (!text) return fallback;
  std::string_view v = *text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying so that n * 10 + d stays within uint64; a 25-digit value falls
    // back instead of wrapping.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return fallback;
    n = n * 10 + d;
  }
  // A parsed 0 gives a zero wait, which fetch_chunk_central takes as an immediate retry.
  return n > static_cast<uint64_t>(kMaxRetryWait.count()) ? kMaxRetryWait
                                                          : std::chrono::seconds(static_cast<int64_t>(n));
}

awaitable<bool> check_health(TrackerClient tc) {
  // Sends no token: a 2xx reply is healthy, any other status is false, and transport failures
  // propagate from send.
  HttpRequest req{Method::get, tracker_base_url(tc.config) + "/api/health", {}, {}};
  HttpResponse resp = co_await tc.http.send(std::move(req));
  co_return is_2xx(resp.status());
}

awaitable<RedeemResp> redeem_invite(TrackerClient tc, std::string code) {
  HttpRequest req{Method::post,
                  tracker_base_url(tc.config) + "/api/invite/redeem",
                  {},
                  write_redeem_body(RedeemReq{std::move(code), tc.config.device_id})};
  req.headers.emplace_back("content-type", "application/json");
  std::optional<HttpResponse> resp;
  try {
    resp.emplace(co_await tc.http.send(std::move(req)));
  } catch (const std::exception&) {
    // Transport failures get the redeem context here; an HTTP error status is handled separately
    // below.
    throw to_error(std::current_exception()).context("兑换邀请码失败");
  }
  if (!is_2xx(resp->status())) {
    std::string body = co_await body_text_or_empty(*resp);
    throw Error("兑换失败: HTTP " + status_text(resp->status()) + " " + body);
  }
  co_return co_await read_and_decode<RedeemResp>(*resp, parse_redeem_resp);
}

awaitable<std::vector<AppEntry>> list_apps(TrackerClient tc) {
  HttpRequest req{Method::get, tracker_base_url(tc.config) + "/api/apps", {}, {}};
  HttpResponse resp = co_await tc.http.send(std::move(req));
  // The status is not checked, so a non-2xx reply is decoded like a success and fails only if its
  // body does not match.
  AppsResp apps = co_await read_and_decode<AppsResp>(resp, parse_apps_resp);
  co_return std::move(apps.apps);
}

awaitable<VersionResp> query_version(TrackerClient tc, std::string app) {
  // The app name goes in as typed; only the client's URL parsing touches it.
  HttpRequest req{Method::get, tracker_base_url(tc.config) + "/api/version?app=" + app, {}, {}};
  HttpResponse resp = co_await tc.http.send(std::move(req));
  co_return co_await read_and_decode<VersionResp>(resp, parse_version_resp);
}

awaitable<ManifestReply> fetch_manifest(TrackerClient tc, std::string release_id) {
  std::string token = require_token(tc.config);
  std::string url = tracker_base_url(tc.config) + "/api/download/" + encode_query_value(release_id) +
                    "/manifest?device=" + encode_query_value(tc.config.device_id);
  check_header_value(token);
  HttpRequest req{Method::get, std::move(url), {}, {}};
  req.headers.emplace_back("x-kevantor-token", std::move(token));
  HttpResponse resp = co_await tc.http.send(std::move(req));
  if (!is_2xx(resp.status())) {
    std::string body = co_await body_text_or_empty(resp);
    throw Error("下载 manifest 失败: HTTP " + status_text(resp.status()) + " " + body);
  }
  ManifestReply reply;
  // The watermark header is optional and is read before the body is consumed.
  reply.watermark = header_text(resp.header("x-kevantor-watermark"));
  reply.manifest = co_await read_and_decode<Manifest>(resp, parse_manifest);
  co_return reply;
}

awaitable<std::vector<SeedNode>> list_seeds(TrackerClient tc, std::string release_id) {
  HttpRequest req{Method::get,
                  tracker_base_url(tc.config) + "/api/release/" + encode_query_value(release_id) + "/seeds",
                  {},
                  {}};
  HttpResponse resp = co_await tc.http.send(std::move(req));
  std::vector<SeedNode> seeds;
  try {
    seeds = parse_seed_nodes(co_await resp.read_body(kMaxJsonReply));
  } catch (const std::exception&) {
    // An unreadable or undecodable seed list means "no seeds".
    seeds.clear();
  }
  co_return seeds;
}

awaitable<std::vector<uint8_t>> fetch_chunk_central(TrackerClient tc, std::string release_id, uint64_t index,
                                                    uint64_t max_size) {
  std::string token = require_token(tc.config);
  const std::string url = tracker_base_url(tc.config) + "/api/release/" + encode_query_value(release_id) +
                          "/chunk/" + std::to_string(index) +
                          "?device=" + encode_query_value(tc.config.device_id);
  check_header_value(token);
  HeaderList headers;
  headers.emplace_back("x-kevantor-token", std::move(token));
  auto ex = co_await asio::this_coro::executor;
  // Counts every request sent, throttled ones included; reaching kMaxChunkAttempts ends the loop
  // with an error.
  int attempts = 0;
  for (;;) {
    if (attempts >= kMaxChunkAttempts)
      throw Error("中心取片失败: 节流重试 5 次仍被限流 index=" + std::to_string(index));
    // The zero-based number of this request, reported if it fails.
    const int attempt = attempts++;
    HttpRequest req{Method::get, url, headers, {}};
    HttpResponse resp = co_await tc.http.send(std::move(req));
    const unsigned status = resp.status();
    if (status == 429) {
      auto wait = retry_wait(resp.header("retry-after"));
      { HttpResponse released = std::move(resp); }  // dropped unread: its connection is closed
      // A zero wait retries at once without arming a timer.
      if (wait.count() > 0) {
        asio::steady_timer timer(ex, wait);
        co_await timer.async_wait(asio::use_awaitable);
      }
      continue;
    }
    if (is_2xx(status)) {
      // max_size bounds the chunk body in place of the JSON cap used elsewhere.
      std::string body = co_await resp.read_body(max_size);
      co_return to_bytes(body);
    }
    // Any status that is neither 429 nor 2xx fails at once, without a retry.
    throw Error("中心取片失败: HTTP " + status_text(status) + " index=" + std::to_string(index) +
                " attempt=" + std::to_string(attempt));
  }
}

awaitable<bool> register_seeds(TrackerClient tc, std::string release_id, SeedRegisterReq req) {
  // Registration needs the admin key from the environment; without it, or with a key that is not
  // valid UTF-8, it returns false and sends nothing.
  const char* env = std::getenv("KEVANTOR_ADMIN_KEY");
  if (!env || !text::is_utf8(env)) co_return false;
  std::string key = env;
  std::string url = tracker_base_url(tc.config) + "/api/release/" + encode_query_value(release_id) + "/seeds";
  check_header_value(key);
  HttpRequest post{Method::post, std::move(url), {}, write_seed_body(req)};
  post.headers.emplace_back("x-kevantor-admin", std::move(key));
  post.headers.emplace_back("content-type", "application/json");
  HttpResponse resp = co_await tc.http.send(std::move(post));
  if (is_2xx(resp.status())) co_return true;
  // A refused registration is neither success nor "no key": it is reported with its status.
  throw Error("HTTP " + status_text(resp.status()));
}

}  // namespace kv::tracker
