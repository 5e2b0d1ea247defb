// The tracker's JSON bodies: exact written text and the acceptance rules of the reply decoders.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tracker/types.hpp"

using namespace kv::tracker;

namespace {

// The decoder's message for `body`, or "" when it decoded.
template <class F>
std::string failure(F parse, std::string_view body) {
  // Only DecodeError is caught, so any other exception fails the test. An accepted body gives "",
  // and searching "" for a non-empty fragment yields npos, so an accepted body fails each
  // `EXPECT_NE(... find ...)` below.
  try {
    parse(body);
    return "";
  } catch (const kv::json::DecodeError& e) {
    return e.what();
  }
}

}  // namespace

TEST(TrackerWriters, RedeemBodyIsCompactWithEscapes) {
  // The raw string holds the backslashes literally: the quote and the newline are escaped, no
  // whitespace is written, and code comes before device_id.
  EXPECT_EQ(write_redeem_body({"c\"1\n", "dev"}), R"({"code":"c\"1\n","device_id":"dev"})");
  EXPECT_EQ(write_redeem_body({"中/\\\x01\t", "d"}), "{\"code\":\"中/\\\\\\u0001\\t\",\"device_id\":\"d\"}");
}

TEST(TrackerWriters, SeedBody) {
  // Empty lists are written as [] and an empty device_id as "", never left out. Fields follow the
  // struct's order.
  EXPECT_EQ(write_seed_body({"d", {}, "p", {}}), R"({"device_id":"d","chunks":[],"peer_id":"p","addrs":[]})");
  EXPECT_EQ(
      write_seed_body({"", {0, 7, 12}, "p", {"/ip4/127.0.0.1/udp/1/quic-v1", "/ip6/::1/udp/2/quic-v1"}}),
      R"({"device_id":"","chunks":[0,7,12],"peer_id":"p","addrs":["/ip4/127.0.0.1/udp/1/quic-v1","/ip6/::1/udp/2/quic-v1"]})");
}

TEST(TrackerDecoders, RedeemResp) {
  // Surrounding whitespace, any field order and an unknown field with nested content are all
  // accepted.
  auto r = parse_redeem_resp(R"( {"device_id":"d","expires_at":"e","x":{"a":[1,{}]},"token":"t"} )");
  EXPECT_EQ(r.token, "t");
  EXPECT_EQ(r.expires_at, "e");
  EXPECT_EQ(r.device_id, "d");
  // The array form is positional: token, expires_at, device_id.
  auto a = parse_redeem_resp(R"(["t","e","d"])");
  EXPECT_EQ(a.token, "t");
  EXPECT_EQ(a.expires_at, "e");
  EXPECT_EQ(a.device_id, "d");

  // `error` is a fragment of the message, not the whole text.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"token":"a","token":"b","expires_at":"e","device_id":"d"})",
       "duplicate field `token` at line 1 column 20"},
      {R"({"token":"a","device_id":"d"})", "missing field `expires_at`"},
      {"{}", "missing field `token`"},
      {R"(["t","e"])", "invalid length 2, expected struct RedeemResp with 3 elements"},
      {R"(["t","e","d","x"])", "trailing characters"},
      {R"({"token":null,"expires_at":"e","device_id":"d"})", "invalid type: null, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct RedeemResp"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \r\n\t", "EOF while parsing a value"},
  };
  // In the duplicate case, the second "token" key ends at column 20: `{` is 1, the first key is
  // 2–8, `:"a",` is 9–13, and the second key is 14–20.
  for (const auto& c : cases) {
    std::string got = failure(parse_redeem_resp, c.body);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.body << " -> " << got;
    // Every refusal must carry a position, including the cases whose fragment omits it.
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
}

TEST(TrackerDecoders, VersionRespTrailingBytes) {
  // Trailing whitespace such as CRLF is allowed after the value.
  EXPECT_EQ(parse_version_resp("{\"current\":\"1.2.0\"}\r\n").current, "1.2.0");
  // `{"current":"1.2.0"}` is 19 characters, so the stray `x` is at column 20.
  EXPECT_EQ(failure(parse_version_resp, "{\"current\":\"1.2.0\"}x"),
            "trailing characters at line 1 column 20");
}

TEST(TrackerDecoders, AppsResp) {
  EXPECT_TRUE(parse_apps_resp(R"({"apps":[]})").apps.empty());
  // One list may mix the object and array forms. The JSON field "signed" fills `signed_`.
  auto apps = parse_apps_resp(
      R"({"apps":[{"id":"a","name":"名","version":"1","release_id":"r","signed":true},["b","n","2","r2",false]]})");
  ASSERT_EQ(apps.apps.size(), 2u);
  EXPECT_EQ(apps.apps[0].name, "名");
  EXPECT_TRUE(apps.apps[0].signed_);
  EXPECT_EQ(apps.apps[1].release_id, "r2");
  EXPECT_FALSE(apps.apps[1].signed_);

  // An array of zero elements is refused, because the array form of AppsResp needs its one field.
  EXPECT_NE(failure(parse_apps_resp, "[]").find("invalid length 0, expected struct AppsResp with 1 element"),
            std::string::npos);
  // Booleans are not taken from strings.
  EXPECT_NE(failure(parse_apps_resp,
                    R"({"apps":[{"id":"a","name":"n","version":"1","release_id":"r","signed":"true"}]})")
                .find("invalid type: string \"true\", expected a boolean"),
            std::string::npos);
  // A null list is refused rather than read as empty.
  EXPECT_NE(failure(parse_apps_resp, R"({"apps":null})").find("invalid type: null, expected a sequence"),
            std::string::npos);
  EXPECT_NE(failure(parse_apps_resp, "oops").find("expected value at line 1 column 1"), std::string::npos);
}

TEST(TrackerDecoders, ManifestOptionalFields) {
  // The body is left without braces so that extra fields can be added before the closing one.
  const std::string base =
      R"("release_id":"r","app":"a","version":"1","total_size":10,"chunk_size":4,)"
      R"("chunks":[{"index":0,"size":4,"sha256":"aa"},[1,4,"bb"],{"sha256":"cc","size":2,"index":2}],"bundle_sha256":"ff")";
  // An absent optional field, an explicit null and unknown nested fields all leave cert and
  // signature empty.
  for (std::string extra : {std::string(""), std::string(R"(,"cert":null,"signature":null)"),
                            std::string(R"(,"x":{"deep":[1,[2]]},"y":[{}])")}) {
    Manifest m = parse_manifest("{" + base + extra + "}");
    EXPECT_FALSE(m.cert.has_value()) << extra;
    EXPECT_FALSE(m.signature.has_value()) << extra;
    // Chunks may come as objects, as [index, size, sha256] arrays or as objects with their fields
    // reordered.
    ASSERT_EQ(m.chunks.size(), 3u);
    EXPECT_EQ(m.chunks[2].index, 2u);
    EXPECT_EQ(m.chunks[1].sha256, "bb");
    EXPECT_EQ(m.total_size, 10u);
  }
  Manifest signed_m = parse_manifest("{" + base + R"(,"cert":"C","signature":"S"})");
  EXPECT_EQ(signed_m.cert, "C");
  EXPECT_EQ(signed_m.signature, "S");
  // A seven-element array is accepted, while the six-element one below is refused with a message
  // that counts nine.
  Manifest arr = parse_manifest(R"(["r","a","1",0,4,[],"ff"])");
  EXPECT_EQ(arr.bundle_sha256, "ff");
  EXPECT_NE(
      failure(parse_manifest, R"(["r","a","1",0,4,[]])").find("expected struct Manifest with 9 elements"),
      std::string::npos);
  // A wrong type in an optional field is refused, not taken as absent.
  EXPECT_NE(failure(parse_manifest, "{" + base + R"(,"cert":5})").find("invalid type: integer `5`"),
            std::string::npos);
}

TEST(TrackerDecoders, ChunkIndexNumbers) {
  // Builds a one-chunk manifest whose chunk index is the raw JSON text `v`.
  auto index_of = [](const std::string& v) {
    return parse_manifest(
        R"({"release_id":"r","app":"a","version":"1","total_size":1,"chunk_size":1,"chunks":[{"index":)" + v +
        R"(,"size":1,"sha256":"x"}],"bundle_sha256":"f"})");
  };
  // The largest u64 is read exactly.
  EXPECT_EQ(index_of("18446744073709551615").chunks[0].index, 18446744073709551615ull);
  // A negative integer is an out-of-range value. A fraction, an exponent, -0 (shown as -0.0) and
  // 2^64 are all reported as floating point, and a quoted number is not converted.
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"1e3", "invalid type: floating point"},
      {"18446744073709551616", "invalid type: floating point"},
      {"\"1\"", "invalid type: string \"1\", expected u64"},
  };
  for (const auto& c : cases) {
    // It stays "" if the manifest is accepted, which makes the check below fail.
    std::string got;
    try {
      index_of(c.value);
    } catch (const kv::json::DecodeError& e) {
      got = e.what();
    }
    EXPECT_NE(got.find(c.error), std::string::npos) << c.value << " -> " << got;
  }
}

TEST(TrackerDecoders, SeedNodes) {
  // Object and array forms are mixed. peer_id and addrs may be absent, and a three-element array
  // is enough.
  auto seeds = parse_seed_nodes(
      R"([{"device_id":"d","release_id":"r","chunks":[1,2]},["d","r",[1,2]],)"
      R"({"device_id":"e","release_id":"r","chunks":[],"peer_id":"12D","addrs":["/ip4/1.2.3.4/udp/5/quic-v1"]},)"
      R"({"device_id":"f","release_id":"r","chunks":[],"peer_id":null}])");
  ASSERT_EQ(seeds.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(seeds[i].device_id, "d");
    EXPECT_EQ(seeds[i].chunks, (std::vector<uint64_t>{1, 2}));
    EXPECT_FALSE(seeds[i].peer_id.has_value());
    EXPECT_TRUE(seeds[i].addrs.empty());
  }
  EXPECT_EQ(seeds[2].peer_id, "12D");
  EXPECT_EQ(seeds[2].addrs.size(), 1u);
  // A null peer_id reads the same as an absent one.
  EXPECT_FALSE(seeds[3].peer_id.has_value());

  // addrs may be absent, but an explicit null is refused.
  EXPECT_NE(failure(parse_seed_nodes, R"([{"device_id":"d","release_id":"r","chunks":[1,2],"addrs":null}])")
                .find("invalid type: null, expected a sequence"),
            std::string::npos);
  EXPECT_NE(failure(parse_seed_nodes, R"([["d","r"]])")
                .find("invalid length 2, expected struct SeedNode with 5 elements"),
            std::string::npos);
  // The top level must be a list.
  EXPECT_NE(failure(parse_seed_nodes, R"({"device_id":"d"})").find("expected a sequence"), std::string::npos);
}

TEST(TrackerDecoders, SkippedValuesSpendNoDepth) {
  // 300 nesting levels under the unknown field "x" still decode, so depth spent while skipping a
  // value counts toward no limit here.
  std::string skipped = R"({"current":"v","x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_EQ(parse_version_resp(skipped).current, "v");
}
