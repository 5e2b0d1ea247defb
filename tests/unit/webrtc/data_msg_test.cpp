/*
 * Tests for the data-channel messages: the writer's exact compact text for each of the nine kinds,
 * the reader's return of that text to an equal value, the other forms the reader takes, and its
 * exact refusal messages. Readers report through `error_text`, which gives "" on acceptance. The
 * reader accepts JSON objects with any field order and unknown fields, and positional arrays with
 * the tag first. A nesting limit bounds even skipped values.
 */
#include "webrtc/data_msg.hpp"

#include <gtest/gtest.h>

#include "error_text.hpp"

namespace kv::webrtc {
namespace {

using D = DataMsg;

TEST(DataMsgWrite, ExactTexts) {
  // Each pair is checked in both directions. The text starts with the tag "t" and has no
  // whitespace. Non-ASCII, quotes and newlines stay escaped only as JSON needs, and an empty
  // data_b64 is still written.
  const std::pair<DataMsg, std::string> cases[] = {
      {D::ChunkRequest{"r", 7}, R"({"t":"chunk_request","release_id":"r","index":7})"},
      {D::ChunkPart{"r", 1, 0, 2, "AQI="},
       R"({"t":"chunk_part","release_id":"r","index":1,"part":0,"total":2,"data_b64":"AQI="})"},
      {D::ChunkPart{"r", 1, 1, 2, ""},
       R"({"t":"chunk_part","release_id":"r","index":1,"part":1,"total":2,"data_b64":""})"},
      {D::ChunkEnd{"r", 12, false}, R"({"t":"chunk_end","release_id":"r","index":12,"ok":false})"},
      {D::Download{"r"}, R"({"t":"download","release_id":"r"})"},
      {D::Progress{"r", 0, 5}, R"({"t":"progress","release_id":"r","done":0,"total":5})"},
      {D::Done{"r", "/下载/a \"b\".zip"}, R"({"t":"done","release_id":"r","path":"/下载/a \"b\".zip"})"},
      {D::Error{"下载失败: 连接被拒绝\n"}, R"({"t":"error","message":"下载失败: 连接被拒绝\n"})"},
      {D::CachePut{"r", 3, 1, 4, "AA=="},
       R"({"t":"cache_put","release_id":"r","index":3,"part":1,"total":4,"data_b64":"AA=="})"},
      {D::CacheEnd{"r", 3, 4}, R"({"t":"cache_end","release_id":"r","index":3,"total":4})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(serialize_data_msg(value), text);
    // Reading the written text must give back a value equal to the original, so every kind needs a
    // working `==`.
    EXPECT_EQ(parse_data_msg(text), value) << text;
  }
}

TEST(DataMsgRead, AcceptedForms) {
  // The array form puts the tag first, then the fields by position. Unknown fields such as "part"
  // on a chunk_request, "type" or a nested object are dropped. A cache_put with no data_b64 gets
  // "".
  const std::pair<std::string, DataMsg> cases[] = {
      {R"({"index":7,"release_id":"r","t":"chunk_request"})", D::ChunkRequest{"r", 7}},
      {R"(["chunk_request","r",7])", D::ChunkRequest{"r", 7}},
      {R"({"t":"chunk_request","release_id":"r","index":7,"part":3})", D::ChunkRequest{"r", 7}},
      {R"({"t":"chunk_request","release_id":"r","index":7,"type":"x","extra":{"a":[{}]}})",
       D::ChunkRequest{"r", 7}},
      {R"({"t":"cache_put","release_id":"r","index":1,"part":0,"total":2})", D::CachePut{"r", 1, 0, 2, ""}},
      {R"(["cache_put","r",1,0,2])", D::CachePut{"r", 1, 0, 2, ""}},
      {R"(["chunk_part","r",1,0,2,"AA=="])", D::ChunkPart{"r", 1, 0, 2, "AA=="}},
      {R"(["error","boom"])", D::Error{"boom"}},
      {"\t{\"t\":\"download\",\"release_id\":\"r\"}  \n", D::Download{"r"}},
      // Answer kinds are read as well.
      {R"({"t":"done","path":"p","release_id":"r"})", D::Done{"r", "p"}},
      {R"({"t":"progress","release_id":"r","done":0,"total":18446744073709551615})",
       D::Progress{"r", 0, 18446744073709551615u}},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;
    DataMsg got;
    // `got` keeps its default value if the reader throws, so a refusal fails both this check and
    // the next.
    EXPECT_EQ(error_text([&] { got = parse_data_msg(text); }), "") << text;
    EXPECT_EQ(got, c.second) << text;
  }
}

TEST(DataMsgRead, RefusedWithTheirMessages) {
  const std::string tags =
      "expected one of `chunk_request`, `chunk_part`, `chunk_end`, `download`, `progress`, `done`, `error`, "
      "`cache_put`, `cache_end`";
  // Messages must match in full, position included. For example, `{"release_id":"r"}` is 18
  // characters, so the missing tag is reported at column 18, the closing brace. Tags are
  // case-sensitive, and "Download" ends at column 15. In an array, the reported length leaves out
  // the tag: ["chunk_request","r"] has length 1. Too many elements get the "expected N elements in
  // sequence" wording instead.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"42", "invalid type: integer `42`, expected internally tagged enum DataMsg at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum DataMsg at line 1 column 4"},
      {R"("x")", R"(invalid type: string "x", expected internally tagged enum DataMsg at line 1 column 3)"},
      {R"({"release_id":"r"})", "missing field `t` at line 1 column 18"},
      {"[]", "missing field `t` at line 1 column 2"},
      {R"({"t":"Download","release_id":"r"})",
       "unknown variant `Download`, " + tags + " at line 1 column 15"},
      {R"({"t":"download","t":"download","release_id":"r"})", "duplicate field `t` at line 1 column 19"},
      {R"({"t":"download","t" :"download"})", "duplicate field `t` at line 1 column 20"},
      {R"({"t":1,"release_id":"r"})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {R"({"t":"download","release_id":"r"}x)", "trailing characters at line 1 column 34"},
      {R"({"t":"download","release_id":"r)", "EOF while parsing a string at line 1 column 31"},
      {R"({"t":"chunk_end","release_id":"r","index":1})", "missing field `ok`"},
      {R"({"t":"download"})", "missing field `release_id`"},
      {R"({"t":"chunk_part","release_id":"r","index":1,"total":2})", "missing field `part`"},
      {R"({"t":"download","release_id":"r","release_id":"s"})", "duplicate field `release_id`"},
      {R"({"t":"chunk_request","release_id":"r","index":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"chunk_request","release_id":"r","index":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"t":"chunk_request","release_id":"r","index":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"t":"chunk_request","release_id":"r","index":"7"})", R"(invalid type: string "7", expected u64)"},
      {R"({"t":"cache_put","release_id":"r","index":1,"part":0,"total":-0})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"t":"chunk_request","release_id":null,"index":1})", "invalid type: null, expected a string"},
      {R"({"t":"chunk_end","release_id":"r","index":1,"ok":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"cache_put","release_id":"r","index":1,"part":0,"total":2,"data_b64":null})",
       "invalid type: null, expected a string"},
      {R"(["chunk_request","r"])",
       "invalid length 1, expected struct variant DataMsg::ChunkRequest with 2 elements"},
      {R"(["download"])", "invalid length 0, expected struct variant DataMsg::Download with 1 element"},
      {R"(["cache_put","r",1,0])",
       "invalid length 3, expected struct variant DataMsg::CachePut with 5 elements"},
      {R"(["download","r","s"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["chunk_request","r",7,0])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;
    // These checks use exact equality, unlike the tracker tests, which only look for a fragment of
    // the message.
    EXPECT_EQ(error_text([&] { parse_data_msg(text); }), c.second) << text;
  }
}

TEST(DataMsgRead, DepthLimit) {
  // Builds a download message whose unknown field "x" holds n nested empty arrays.
  auto nested = [](int n) {
    return R"({"t":"download","release_id":"r","x":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  // 126 levels under the skipped field are accepted. Unlike parse_version_resp, this reader counts
  // a skipped value's nesting toward its limit.
  EXPECT_EQ(error_text([&] { parse_data_msg(nested(126)); }), "");
  // `rfind(..., 0) == 0` is a prefix test: the message must begin with the recursion-limit text,
  // whatever position follows it.
  EXPECT_EQ(error_text([&] { parse_data_msg(nested(127)); }).rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace kv::webrtc
