// The tracker operations against the fake tracker, over http and over https with a test CA.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <cstdlib>

#include "core/error.hpp"
#include "tracker/tracker.hpp"
#include "unit/tracker/fake_tracker_process.hpp"

namespace asio = boost::asio;
using namespace kv::tracker;
using kv::testing::FakeTracker;
using Clock = std::chrono::steady_clock;

namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TrackerOps : public ::testing::Test {
 protected:
  // Declared first, destroyed last: pooled connections are bound to it.
  asio::io_context io;
  HttpClient http = build_http_client();
  kv::app::Config cfg;

  void use(const FakeTracker& fake, std::optional<std::string> token = "T1") {
    cfg.device_id = "dev1";
    cfg.tracker = fake.url();
    cfg.token = std::move(token);
  }
  TrackerClient tc() { return TrackerClient{cfg, http}; }

  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out = std::move(v);
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }

  // The error a call ends with (fails the test when it succeeds).
  template <class T>
  kv::Error error_of(asio::awaitable<T> a) {
    try {
      run(std::move(a));
    } catch (const kv::Error& e) {
      return e;
    }
    ADD_FAILURE() << "the call succeeded";
    return kv::Error("<none>");
  }
};

using Chain = std::vector<std::string>;

// A chunk size above every chunk these tests fetch, where the size is not what is tested.
constexpr uint64_t kAnyChunk = 16u << 20;

// Options of a fake tracker that knows the token "T1".
FakeTracker::Options opts(std::vector<std::string> args, std::string script = "") {
  FakeTracker::Options o;
  o.args = std::move(args);
  o.args.insert(o.args.end(), {"--token", "T1"});
  o.script = std::move(script);
  return o;
}

}  // namespace

TEST_F(TrackerOps, HealthStatusesAndKeepAlive) {
  FakeTracker fake(
      opts({}, R"({"health":[{"status":503},{"status":302,"headers":[["location","/api/health"]]}]})"));
  use(fake);
  EXPECT_FALSE(run(check_health(tc())));
  EXPECT_FALSE(run(check_health(tc())));  // a redirect is an ordinary non-2xx status
  EXPECT_TRUE(run(check_health(tc())));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(reqs[0].at("target").as_string(), "/api/health");
  EXPECT_FALSE(FakeTracker::header(reqs[0], "user-agent").has_value());
  // The health body is never read, so its connection is not kept. Replies read whole are: the
  // next exchanges share one connection.
  EXPECT_EQ(http.idle_connections(), 0u);
  run(list_apps(tc()));
  run(list_apps(tc()));
  run(list_apps(tc()));
  EXPECT_EQ(http.idle_connections(), 1u);
  reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_NE(reqs[3].at("conn"), reqs[2].at("conn"));
  EXPECT_EQ(reqs[4].at("conn"), reqs[3].at("conn"));
  EXPECT_EQ(reqs[5].at("conn"), reqs[3].at("conn"));
}

TEST_F(TrackerOps, ConnectionClosedWhileIdleIsReplaced) {
  FakeTracker fake(opts({}, R"({"apps":[{"pass":true,"drop":true}]})"));
  use(fake);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(list_apps(tc())).empty());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].at("conn"), reqs[0].at("conn"));
  EXPECT_EQ(reqs[2].at("conn"), reqs[1].at("conn"));
}

// The tracker closes a kept-alive connection once it has read the next request, before any reply
// byte (its idle time-out striking just then). A GET goes once more, on a fresh connection; a POST,
// which must not be sent twice, fails with the closed connection.
TEST_F(TrackerOps, RequestOnAConnectionClosedUnansweredIsRetriedOnlyWhenIdempotent) {
  FakeTracker fake(opts({"--invite", "c1"}, R"({"apps":[{"pass":true},{"drop":"before"},{"pass":true}],)"
                                            R"("redeem":[{"drop":"before"}]})"));
  use(fake, std::nullopt);
  EXPECT_TRUE(run(list_apps(tc())).empty());
  EXPECT_TRUE(run(list_apps(tc())).empty());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].at("conn"), reqs[0].at("conn"));  // the kept-alive connection was reused
  EXPECT_TRUE(reqs[1].at("status").is_null());        // and closed unanswered
  EXPECT_NE(reqs[2].at("conn"), reqs[1].at("conn"));  // the same request again, on a new one
  EXPECT_EQ(reqs[2].at("target"), reqs[1].at("target"));

  EXPECT_TRUE(run(list_apps(tc())).empty());  // leaves a kept-alive connection for the POST
  kv::Error e = error_of(redeem_invite(tc(), "c1"));
  EXPECT_EQ(e.chain(),
            (Chain{"兑换邀请码失败", "error sending request for url (" + fake.url() + "/api/invite/redeem)",
                   "connection closed before message completed"}));
  reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);  // the POST was sent once
  EXPECT_EQ(reqs[4].at("conn"), reqs[3].at("conn"));
}

TEST_F(TrackerOps, TransportAndAddressErrors) {
  FakeTracker fake(opts({}));
  use(fake);
  cfg.tracker = "http://127.0.0.1:1";  // nothing listens on port 1
  kv::Error e = error_of(check_health(tc()));
  EXPECT_EQ(e.chain().at(0), "error sending request for url (http://127.0.0.1:1/api/health)");
  EXPECT_NE(e.one_line().find("os error 111"), std::string::npos) << e.one_line();

  kv::Error r = error_of(redeem_invite(tc(), "c"));
  EXPECT_EQ(r.chain().at(0), "兑换邀请码失败");
  EXPECT_EQ(r.chain().at(1), "error sending request for url (http://127.0.0.1:1/api/invite/redeem)");

  cfg.tracker = "";  // the URL becomes a bare path
  kv::Error b = error_of(list_apps(tc()));
  EXPECT_EQ(b.one_line(), "builder error: relative URL without a base");
  cfg.tracker = "ftp://127.0.0.1";
  EXPECT_EQ(error_of(check_health(tc())).message(), "builder error");
}

TEST_F(TrackerOps, RedeemInvite) {
  FakeTracker fake(opts({"--invite", "c\"1", "--expires-at", "2027-02-03T04:05:06Z"},
                        R"({"redeem":[{"status":400,"body":""},{"status":500,"body":"坏\u0001 body"},)"
                        R"({"status":200,"body":"{\"token\":1}"}]})"));
  use(fake, std::nullopt);
  EXPECT_EQ(error_of(redeem_invite(tc(), "c\"1")).chain(), Chain{"兑换失败: HTTP 400 Bad Request "});
  EXPECT_EQ(error_of(redeem_invite(tc(), "c\"1")).chain(),
            Chain{"兑换失败: HTTP 500 Internal Server Error 坏\x01 body"});
  kv::Error d = error_of(redeem_invite(tc(), "c\"1"));
  ASSERT_EQ(d.chain().size(), 2u);
  EXPECT_EQ(d.chain()[0], "error decoding response body");
  EXPECT_EQ(d.chain()[1], "invalid type: integer `1`, expected a string at line 1 column 10");

  RedeemResp ok = run(redeem_invite(tc(), "c\"1"));
  EXPECT_EQ(ok.token, "tok-c\"1");
  EXPECT_EQ(ok.expires_at, "2027-02-03T04:05:06Z");
  EXPECT_EQ(ok.device_id, "dev1");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].at("method").as_string(), "POST");
  EXPECT_EQ(reqs[3].at("body").as_string(), R"({"code":"c\"1","device_id":"dev1"})");
  EXPECT_EQ(FakeTracker::header(reqs[3], "content-type"), "application/json");
  // A used invite is refused by the tracker, with its body in the message.
  EXPECT_EQ(error_of(redeem_invite(tc(), "c\"1")).message(),
            "兑换失败: HTTP 409 Conflict {\"error\":\"invite already used\"}");
}

TEST_F(TrackerOps, AppsAndVersion) {
  FakeTracker fake(opts({"--gen-release", "r1,app=app2,version=2.0.1,size=10"},
                        R"({"apps":[{"status":500,"body":"{\"apps\":[]}"},{"body":"oops"}]})"));
  use(fake);
  EXPECT_TRUE(run(list_apps(tc())).empty());  // decoded whatever the status
  kv::Error e = error_of(list_apps(tc()));
  EXPECT_EQ(e.chain(), (Chain{"error decoding response body", "expected value at line 1 column 1"}));
  auto apps = run(list_apps(tc()));
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].id, "app2");
  EXPECT_EQ(apps[0].release_id, "r1");

  EXPECT_EQ(run(query_version(tc(), "app2")).current, "2.0.1");
  // Unknown app: the tracker's 404 body does not decode as a version.
  EXPECT_EQ(error_of(query_version(tc(), "my app")).message(), "error decoding response body");
  auto reqs = fake.requests();
  EXPECT_EQ(reqs[3].at("target").as_string(), "/api/version?app=app2");  // the digit is not encoded
  EXPECT_EQ(reqs[4].at("target").as_string(), "/api/version?app=my%20app");
}

TEST_F(TrackerOps, ManifestTokenRules) {
  FakeTracker fake(opts({"--gen-release", "r/1,size=100,chunk_size=40", "--token", "令牌"}));
  use(fake, std::nullopt);
  EXPECT_EQ(error_of(fetch_manifest(tc(), "r/1")).chain(),
            Chain{"尚未兑换邀请码，请先运行 login --code <邀请码>"});
  EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r/1", 0, kAnyChunk)).chain(),
            Chain{"尚未兑换邀请码，请先运行 login --code <邀请码>"});
  cfg.token = "secret\nx-evil: 1";
  kv::Error bad = error_of(fetch_manifest(tc(), "r/1"));
  EXPECT_EQ(bad.chain(), Chain{"failed to parse header value"});
  EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r/1", 0, kAnyChunk)).chain(),
            Chain{"failed to parse header value"});
  EXPECT_TRUE(fake.requests().empty());

  cfg.token = "令牌";  // sent as its UTF-8 bytes
  cfg.device_id = "dev 1/中";
  ManifestReply m = run(fetch_manifest(tc(), "r/1"));
  EXPECT_EQ(m.manifest.release_id, "r/1");
  EXPECT_EQ(m.manifest.chunks.size(), 3u);
  EXPECT_FALSE(m.watermark.has_value());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("target").as_string(), "/api/download/r%2F%31/manifest?device=dev%20%31%2F%E4%B8%AD");
  EXPECT_EQ(FakeTracker::header(reqs[0], "x-kevantor-token"), "令牌");
}

TEST_F(TrackerOps, ManifestStatusesAndWatermark) {
  FakeTracker fake(opts({"--gen-release", "r1,size=100,watermark=WM-1"},
                        R"({"manifest":[{"status":404,"body":"gone"},)"
                        R"({"pass":true,"headers":[["x-kevantor-watermark","w\u0080"]]},)"
                        R"({"status":200,"body":"{}"}]})"));
  use(fake);
  EXPECT_EQ(error_of(fetch_manifest(tc(), "r1")).chain(),
            Chain{"下载 manifest 失败: HTTP 404 Not Found gone"});
  // The scripted header comes after the release's own: the first value wins. Then an unreadable one.
  ManifestReply first = run(fetch_manifest(tc(), "r1"));
  EXPECT_EQ(first.watermark, "WM-1");
  kv::Error e = error_of(fetch_manifest(tc(), "r1"));
  EXPECT_EQ(e.chain().at(0), "error decoding response body");
  EXPECT_NE(e.chain().at(1).find("missing field `release_id`"), std::string::npos);
}

TEST_F(TrackerOps, UnreadableWatermarkIsNone) {
  FakeTracker fake(opts({"--gen-release", "r1,size=100,watermark=w\u0080x"}));
  use(fake);
  ManifestReply m = run(fetch_manifest(tc(), "r1"));
  EXPECT_FALSE(m.watermark.has_value());
  EXPECT_EQ(m.manifest.total_size, 100u);
}

TEST_F(TrackerOps, SeedListFailuresAreEmpty) {
  FakeTracker fake(opts(
      {},
      R"({"seeds_get":[{"status":404,"body":"<html>nope</html>"},)"
      R"({"status":200,"body":"[{\"device_id\":\"d\",\"release_id\":\"r\",\"chunks\":[1],\"addrs\":null}]"},)"
      R"({"status":200,"body":"[{\"device_id\":\"d\",\"release_id\":\"r\",\"chunks\":[1,2]}]"}]})"));
  use(fake);
  EXPECT_TRUE(run(list_seeds(tc(), "r")).empty());
  EXPECT_TRUE(run(list_seeds(tc(), "r")).empty());
  auto seeds = run(list_seeds(tc(), "r"));
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].chunks, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(FakeTracker::header(fake.requests()[0], "x-kevantor-token").has_value());
  cfg.tracker = "http://127.0.0.1:1";
  EXPECT_NE(error_of(list_seeds(tc(), "r")).message().find("error sending request"), std::string::npos);
}

TEST_F(TrackerOps, RegisterSeeds) {
  FakeTracker fake(opts({"--admin-key", "adm"}));
  use(fake);
  SeedRegisterReq req{"dev1", {}, "12Dpeer", {"/ip4/127.0.0.1/udp/4001/quic-v1"}};
  {
    ScopedEnv env("KEVANTOR_ADMIN_KEY", nullptr);
    EXPECT_FALSE(run(register_seeds(tc(), "r1", req)));
  }
  {
    ScopedEnv env("KEVANTOR_ADMIN_KEY", "\xff\xfe");  // not UTF-8
    EXPECT_FALSE(run(register_seeds(tc(), "r1", req)));
  }
  {
    ScopedEnv env("KEVANTOR_ADMIN_KEY", "adm\r\nx: y");
    EXPECT_EQ(error_of(register_seeds(tc(), "r1", req)).chain(), Chain{"failed to parse header value"});
  }
  EXPECT_TRUE(fake.requests().empty());
  {
    ScopedEnv env("KEVANTOR_ADMIN_KEY", "adm");
    EXPECT_TRUE(run(register_seeds(tc(), "r 1", req)));
  }
  {
    ScopedEnv env("KEVANTOR_ADMIN_KEY", "");  // set but empty: still a key, refused by this tracker
    kv::Error e = error_of(register_seeds(tc(), "r 1", req));
    EXPECT_EQ(e.chain(), Chain{"HTTP 403 Forbidden"});
    EXPECT_EQ(e.one_line().find("adm"), std::string::npos);
  }
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].at("target").as_string(), "/api/release/r%20%31/seeds");
  EXPECT_EQ(
      reqs[0].at("body").as_string(),
      R"({"device_id":"dev1","chunks":[],"peer_id":"12Dpeer","addrs":["/ip4/127.0.0.1/udp/4001/quic-v1"]})");
  EXPECT_EQ(FakeTracker::header(reqs[0], "x-kevantor-admin"), "adm");
  EXPECT_EQ(FakeTracker::header(reqs[0], "content-type"), "application/json");
  EXPECT_EQ(FakeTracker::header(reqs[1], "x-kevantor-admin"), "");
  // The registration is listed back as a seed.
  auto seeds = run(list_seeds(tc(), "r 1"));
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].peer_id, "12Dpeer");
}

TEST_F(TrackerOps, ChunkFetchAndStatuses) {
  FakeTracker fake(
      opts({"--gen-release", "r1,size=100000,chunk_size=65536"},
           R"({"chunk":[{"status":404},{"status":429,"headers":[["retry-after","0"]]},{"status":503}]})"));
  use(fake);
  EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r1", 7, kAnyChunk)).chain(),
            Chain{"中心取片失败: HTTP 404 Not Found index=7 attempt=0"});
  EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r1", 7, kAnyChunk)).chain(),
            Chain{"中心取片失败: HTTP 503 Service Unavailable index=7 attempt=1"});
  std::vector<uint8_t> c0 = run(fetch_chunk_central(tc(), "r1", 0, kAnyChunk));
  std::vector<uint8_t> c1 = run(fetch_chunk_central(tc(), "r1", 1, kAnyChunk));
  EXPECT_EQ(c0.size(), 65536u);
  EXPECT_EQ(c1.size(), 100000u - 65536u);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].at("target").as_string(), "/api/release/r%31/chunk/0?device=dev%31");
  EXPECT_EQ(FakeTracker::header(reqs[3], "x-kevantor-token"), "T1");
  EXPECT_EQ(reqs[4].at("conn"), reqs[3].at("conn"));  // kept alive between chunks
}

TEST_F(TrackerOps, LargeAndTruncatedChunkBodies) {
  // One chunk larger than the client's read step, sent with a pause before the body; then one cut
  // short by the server.
  const size_t big = (9u << 20) + 7;
  FakeTracker fake(
      opts({"--gen-release", "r1,size=" + std::to_string(big + 10) + ",chunk_size=" + std::to_string(big)},
           R"({"chunk":[{"pass":true,"body_delay":0.2},{"pass":true,"truncate":70000}]})"));
  use(fake);
  Manifest m = run(fetch_manifest(tc(), "r1")).manifest;
  std::vector<uint8_t> c0 = run(fetch_chunk_central(tc(), "r1", 0, kAnyChunk));
  ASSERT_EQ(c0.size(), big);
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(c0.data(), c0.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i)
    hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 15];
  EXPECT_EQ(hex, m.chunks[0].sha256);

  EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r1", 0, kAnyChunk)).chain(),
            (Chain{"request or response body error", "connection closed before message completed"}));
  EXPECT_EQ(run(fetch_chunk_central(tc(), "r1", 1, kAnyChunk)).size(), 10u);  // on a fresh connection
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].at("conn"), reqs[1].at("conn"));
  EXPECT_NE(reqs[3].at("conn"), reqs[2].at("conn"));
}

TEST_F(TrackerOps, ChunkThrottling) {
  FakeTracker fake(
      opts({"--gen-release", "r1,size=10"},
           R"({"chunk":[{"status":429,"repeat":5,"headers":[["retry-after","0"],["retry-after","9"]]},)"
           R"({"status":429,"headers":[["retry-after","+1"]]},{"status":429},{"pass":true}]})"));
  use(fake);
  auto t0 = Clock::now();
  EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r1", 7, kAnyChunk)).chain(),
            Chain{"中心取片失败: 节流重试 5 次仍被限流 index=7"});
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));  // the first retry-after (0) was used each time
  EXPECT_EQ(fake.requests().size(), 5u);

  // 429 (+1) then 429 (none: 1 s) then the chunk: two waits of about a second, three requests.
  t0 = Clock::now();
  EXPECT_EQ(run(fetch_chunk_central(tc(), "r1", 0, kAnyChunk)).size(), 10u);
  auto elapsed = Clock::now() - t0;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::seconds(6));
  EXPECT_EQ(fake.requests().size(), 8u);
}

TEST_F(TrackerOps, ThrottleWaitLeavesTheThreadFree) {
  FakeTracker fake(
      opts({"--gen-release", "r1,size=10"}, R"({"chunk":[{"status":429,"headers":[["retry-after","1"]]}]})"));
  use(fake);
  // One thread runs both: the timer fires while the fetch is waiting out its retry-after.
  Clock::time_point ticked{}, fetched{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
        ticked = Clock::now();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await fetch_chunk_central(tc(), "r1", 0, kAnyChunk);
        fetched = Clock::now();
      },
      asio::detached);
  io.run();
  ASSERT_NE(ticked, Clock::time_point{});
  ASSERT_NE(fetched, Clock::time_point{});
  EXPECT_LT(ticked, fetched);
}

// A hostile tracker announcing or sending more than a reply may hold: each reply is refused as soon
// as its Content-Length, a chunk-size line or the bytes themselves say so (the streamed bodies would
// run for a minute otherwise), and the next request goes out on a fresh connection.
TEST_F(TrackerOps, OversizedRepliesAreRefused) {
  const std::string cap = std::to_string(kMaxJsonReply);
  FakeTracker fake(
      opts({"--gen-release", "r1,size=100,chunk_size=100"},
           R"({"chunk":[{"pass":true},{"pass":true},{"pass":true,"length":1000000000000},)"
           R"({"pass":true,"stream":4294967296,"chunked":true,"chunk_line":"100000000"},)"
           R"({"pass":true,"stream":1000000000000000,"chunked":true},)"
           R"({"pass":true,"stream":1000000000000000}],)"
           R"("manifest":[{"status":404,"stream":1000000000000000},{"pass":true,"length":1000000000000}],)"
           R"("apps":[{"pass":true,"stream":1000000000000000,"chunked":true}]})"));
  use(fake);
  auto refused = [](const std::string& limit) {
    return Chain{"request or response body error", "response body exceeds the limit of " + limit + " bytes"};
  };
  // The chunk of 100 bytes, sent whole, is refused when the manifest says 99.
  EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r1", 0, 99)).chain(), refused("99"));
  EXPECT_EQ(run(fetch_chunk_central(tc(), "r1", 0, 100)).size(), 100u);
  // Content-Length 10^12; a 4 GiB chunk-size line; endless chunks; 10^15 bytes announced and sent.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(error_of(fetch_chunk_central(tc(), "r1", 0, 100)).chain(), refused("100")) << i;
  // JSON replies and error texts have the generous cap: an error reply too long to hold reads as
  // an empty body.
  EXPECT_EQ(error_of(fetch_manifest(tc(), "r1")).chain(), Chain{"下载 manifest 失败: HTTP 404 Not Found "});
  EXPECT_EQ(error_of(fetch_manifest(tc(), "r1")).chain(), refused(cap));
  EXPECT_EQ(error_of(list_apps(tc())).chain(), refused(cap));  // 64 MiB of chunks read, then refused
  EXPECT_EQ(run(fetch_chunk_central(tc(), "r1", 0, 100)).size(), 100u);
  EXPECT_EQ(run(list_apps(tc())).size(), 1u);
  EXPECT_EQ(fake.requests().size(), 11u);
}

TEST_F(TrackerOps, OverallTimeout) {
  FakeTracker fake(opts({"--gen-release", "r1,size=10"},
                        R"({"health":[{"delay":2}],"chunk":[{"pass":true,"body_delay":2}]})"));
  use(fake);
  HttpClient quick = kv::tracker::testing::build_http_client_with_timeout(std::chrono::milliseconds(400));
  EXPECT_EQ(build_http_client().timeout(), std::chrono::seconds(20));
  TrackerClient q{cfg, quick};
  auto t0 = Clock::now();
  kv::Error h = error_of(check_health(q));
  EXPECT_EQ(h.one_line(),
            "error sending request for url (" + fake.url() + "/api/health): operation timed out");
  kv::Error c = error_of(fetch_chunk_central(q, "r1", 0, kAnyChunk));  // headers in time, body too late
  EXPECT_EQ(c.one_line(), "request or response body error: operation timed out");
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1800));
}

// ----- https ---------------------------------------------------------------------------------------

class TrackerTls : public TrackerOps {};

TEST_F(TrackerTls, VerifiedAgainstTheTrustStore) {
  FakeTracker::Options o = opts({"--gen-release", "r1,size=70000,chunk_size=65536", "--token", "T1"});
  o.tls = true;
  FakeTracker fake(o);
  auto ca = kv::testing::test_ca_dir() / "ca.pem";
  {
    ScopedEnv env("SSL_CERT_FILE", ca.c_str());
    HttpClient trusting = build_http_client();
    use(fake);
    TrackerClient t{cfg, trusting};
    EXPECT_TRUE(run(check_health(t)));
    EXPECT_EQ(run(fetch_chunk_central(t, "r1", 0, kAnyChunk)).size(), 65536u);
    EXPECT_EQ(run(fetch_chunk_central(t, "r1", 1, kAnyChunk)).size(), 70000u - 65536u);
    cfg.tracker =
        "https://127.0.0.1:" + std::to_string(fake.port());  // the certificate names the address too
    EXPECT_TRUE(run(check_health(t)));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].at("conn"), reqs[1].at("conn"));  // one TLS connection for both chunks
    EXPECT_NE(reqs[3].at("conn"), reqs[1].at("conn"));  // another origin, another connection
    EXPECT_EQ(FakeTracker::header(reqs[0], "host"), "localhost:" + std::to_string(fake.port()));
    EXPECT_EQ(reqs[0].at("sni"), "localhost");
    EXPECT_TRUE(reqs[3].at("sni").is_null());  // no server name for an address (RFC 6066 section 3)
  }
  // The default trust store does not know the test CA.
  ScopedEnv env("SSL_CERT_FILE", "/nonexistent");
  HttpClient plain = build_http_client();
  use(fake);
  kv::Error e = error_of(check_health(TrackerClient{cfg, plain}));
  EXPECT_NE(e.one_line().find("certificate verify failed"), std::string::npos) << e.one_line();
}

TEST_F(TrackerTls, HostNameMismatchIsRefused) {
  FakeTracker::Options o = opts({});
  o.tls = true;
  o.sans = {"DNS:tracker.example.test"};
  FakeTracker fake(o);
  ScopedEnv env("SSL_CERT_FILE", (kv::testing::test_ca_dir(o.sans) / "ca.pem").c_str());
  HttpClient trusting = build_http_client();
  use(fake);
  kv::Error e = error_of(check_health(TrackerClient{cfg, trusting}));
  EXPECT_NE(e.one_line().find("certificate verify failed"), std::string::npos) << e.one_line();
  EXPECT_TRUE(fake.requests().empty());
}
