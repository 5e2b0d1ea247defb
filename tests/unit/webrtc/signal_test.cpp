/*
 * Tests for writing and reading the signalling messages. serialize_signal must produce exact
 * texts. The type tag always comes first, and empty optional fields such as room are left out.
 * Every written text must read back as the same Signal. parse_signal accepts both the object form
 * and a positional array form, and refuses bad input with exact error messages. Errors found while
 * scanning the text carry a line and column. Errors about a field's type, presence or count carry
 * no position. A nesting limit of 127 levels is also tested.
 */
#include "webrtc/signal.hpp"

#include <gtest/gtest.h>

#include "error_text.hpp"

namespace kv::webrtc {
namespace {

using S = Signal;

// A Signal paired with the exact text serialize_signal must give for it.
struct WriteCase {
  Signal value;
  std::string text;
};

// For most variants an empty room or to is left out. Capability is different: it always writes to,
// even when empty. An Ice with no sdp_mid or sdp_mline_index writes explicit nulls. Strings are
// escaped as JSON, so the SDP's CR, LF, quotes and backslash appear as \r\n, \", \\. Non-ASCII
// text such as the Chinese room name is written as raw UTF-8.
TEST(SignalWrite, ExactTexts) {
  const WriteCase cases[] = {
      {S::Join{"", "d", "fetcher"}, R"({"type":"join","room":"","device_id":"d","role":"fetcher"})"},
      {S::PeerJoined{"p", ""}, R"({"type":"peer_joined","peer_id":"p"})"},
      {S::PeerJoined{"p", "rel:x"}, R"({"type":"peer_joined","peer_id":"p","room":"rel:x"})"},
      {S::PeerLeft{"p", "r"}, R"({"type":"peer_left","peer_id":"p","room":"r"})"},
      {S::Offer{"a", "b", "v=0\r\n\"q\"\\", ""},
       R"({"type":"offer","from":"a","to":"b","sdp":"v=0\r\n\"q\"\\"})"},
      {S::Answer{"a", "b", "x", "房间/1"},
       R"({"type":"answer","from":"a","to":"b","sdp":"x","room":"房间/1"})"},
      {S::Ice{"a", "b", "c", std::nullopt, std::nullopt, ""},
       R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mid":null,"sdp_mline_index":null})"},
      {S::Ice{"a", "b", "c", "0", 65535, "r"},
       R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mid":"0","sdp_mline_index":65535,"room":"r"})"},
      {S::Query{"a", "r1", ""}, R"({"type":"query","from":"a","release_id":"r1"})"},
      {S::Capability{"h", "", {{"r", {0, 1, 5}}}, ""},
       R"({"type":"capability","from":"h","to":"","releases":{"r":[0,1,5]}})"},
      {S::Capability{"h", "p", {}, "rel:r"},
       R"({"type":"capability","from":"h","to":"p","releases":{},"room":"rel:r"})"},
      {S::ChunkRequestWs{"p", "", "r", 3, false, ""},
       R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":3,"bin":false})"},
      {S::ChunkRequestWs{"p", "h", "r", 18446744073709551615u, true, "rel:r"},
       R"({"type":"chunk_request_ws","from":"p","to":"h","release_id":"r","index":18446744073709551615,"bin":true,"room":"rel:r"})"},
      {S::ChunkDataWs{"h", "p", "r", 4, 0, 1, "", false, ""},
       R"({"type":"chunk_data_ws","from":"h","to":"p","release_id":"r","index":4,"part":0,"total":1,"data_b64":"","ok":false})"},
      {S::ChunkDataWs{"h", "p", "r", 4, 0, 1, "AQI=", true, "x"},
       R"({"type":"chunk_data_ws","from":"h","to":"p","release_id":"r","index":4,"part":0,"total":1,"data_b64":"AQI=","ok":true,"room":"x"})"},
  };
  // The round trip proves the reader accepts every form the writer produces, including the
  // left-out fields.
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_signal(c.value), c.text);
    // Every written text reads back as the same value.
    EXPECT_EQ(parse_signal(c.text), c.value) << c.text;
  }
}

TEST(SignalWrite, ControlCharactersAreEscaped) {
  EXPECT_EQ(serialize_signal(S::Query{std::string("a\x01\b\t\f", 5), "/", ""}),
            R"({"type":"query","from":"a\u0001\b\t\f","release_id":"/"})");
}

// A text that must be accepted, paired with the value it must read as.
struct ReadCase {
  std::string text;
  Signal value;
};

TEST(SignalRead, AcceptedForms) {
  const ReadCase cases[] = {
      // The tag need not come first.
      {R"({"room":"r","type":"join","device_id":"d","role":"helper"})", S::Join{"r", "d", "helper"}},
      // Array form; room left off the end.
      {R"(["query","a","r1"])", S::Query{"a", "r1", ""}},
      {R"(["ice","a","b","c",null,7])", S::Ice{"a", "b", "c", std::nullopt, 7, ""}},
      {R"(["chunk_request_ws","p","","r",3])", S::ChunkRequestWs{"p", "", "r", 3, false, ""}},
      {R"(["capability","h","p",{"r":[1]},"rel:r"])", S::Capability{"h", "p", {{"r", {1}}}, "rel:r"}},
      // Absent fields.
      {R"({"type":"ice","from":"a","to":"b","candidate":"c"})",
       S::Ice{"a", "b", "c", std::nullopt, std::nullopt, ""}},
      {R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mid":null,"sdp_mline_index":null})",
       S::Ice{"a", "b", "c", std::nullopt, std::nullopt, ""}},
      {R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mid":"0","sdp_mline_index":65535})",
       S::Ice{"a", "b", "c", "0", 65535, ""}},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":3})",
       S::ChunkRequestWs{"p", "", "r", 3, false, ""}},
      {R"({"type":"chunk_data_ws","from":"a","to":"b","release_id":"r","index":0})",
       S::ChunkDataWs{"a", "b", "r", 0, 0, 0, "", false, ""}},
      {R"({"type":"capability","from":"h","releases":{}})", S::Capability{"h", "", {}, ""}},
      {R"({"type":"peer_left","peer_id":"p"})", S::PeerLeft{"p", ""}},
      // Unknown keys of any shape, and other variants' fields, are ignored.
      {R"({"type":"join","room":"r","device_id":"d","role":"helper","extra":{"a":[1,2]}})",
       S::Join{"r", "d", "helper"}},
      {R"({"type":"query","from":"a","release_id":"r","sdp":5,"index":-1,"x":null})", S::Query{"a", "r", ""}},
      // A repeated release id: the later list wins.
      {R"({"type":"capability","from":"h","releases":{"r":[1],"r":[2]}})",
       S::Capability{"h", "", {{"r", {2}}}, ""}},
      // Keys and values are compared after unescaping; whitespace around and inside.
      {" \r\n\t{ \"t\\u0079pe\" : \"pe\\u0065r_joined\" , \"peer_id\" : \"\\u4e2d\" } \n ",
       S::PeerJoined{"中", ""}},
      {R"({"type":"peer_joined","peer_id":"p"})"
       "  \n",
       S::PeerJoined{"p", ""}},
  };
  // got starts default-constructed and is only assigned if parse_signal returns. The error check
  // first shows that nothing was thrown, then the value is compared.
  for (const auto& c : cases) {
    Signal got;
    EXPECT_EQ(error_text([&] { got = parse_signal(c.text); }), "") << c.text;
    EXPECT_EQ(got, c.value) << c.text;
  }
}

// A text that must be refused, paired with the exact message of the exception it raises.
struct RefusedCase {
  std::string text;
  std::string error;
};

// The messages follow one pattern: scan-time errors end in "at line L column C", and field errors
// have no position.
TEST(SignalRead, RefusedWithTheirMessages) {
  // join_rest holds the fields of a valid join after the type, so only the tag varies in the cases
  // that use it.
  const std::string join_rest = R"(,"room":"r","device_id":"d","role":"helper"})";
  const RefusedCase cases[] = {
      // Scan-time errors: positioned.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"42", "invalid type: integer `42`, expected internally tagged enum Signal at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum Signal at line 1 column 4"},
      {R"("join")",
       R"(invalid type: string "join", expected internally tagged enum Signal at line 1 column 6)"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Signal at line 1 column 4"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"room":"r"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"offer","from":"a","to":"b","sdp":"x","type":"offer"})",
       "duplicate field `type` at line 1 column 52"},
      {R"({"type":"Join")" + join_rest,
       "unknown variant `Join`, expected one of `join`, `peer_joined`, `peer_left`, `offer`, `answer`, "
       "`ice`, "
       "`query`, `capability`, `chunk_request_ws`, `chunk_data_ws` at line 1 column 14"},
      {"{\n\"type\":\"subscribed\"}",
       "unknown variant `subscribed`, expected one of `join`, `peer_joined`, `peer_left`, `offer`, `answer`, "
       "`ice`, `query`, `capability`, `chunk_request_ws`, `chunk_data_ws` at line 2 column 19"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":["join"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"([5,"a"])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"type":"peer_joined","peer_id":"p"}x)", "trailing characters at line 1 column 37"},
      {R"({"type":"peer_joined","peer_id":"p"} {})", "trailing characters at line 1 column 38"},
      {R"({"type":"peer_joined","peer_id":"p","x":[1,]})", "trailing comma at line 1 column 44"},
      {R"({"type":"peer_joined","peer_id":"p")", "EOF while parsing an object at line 1 column 35"},
      {R"({"type":"peer_joined","peer_id":'p'})", "expected value at line 1 column 33"},
      // Field errors: no position.
      {R"({"type":"join","device_id":"d","role":"helper"})", "missing field `room`"},
      {R"({"type":"offer","from":"a","sdp":"x"})", "missing field `to`"},
      {R"({"type":"ice","candidate":"c"})", "missing field `from`"},
      {R"({"type":"capability","from":"h"})", "missing field `releases`"},
      {R"({"type":"chunk_data_ws","from":"a","to":"b","release_id":"r"})", "missing field `index`"},
      {R"({"type":"join","room":"r","room":"s","device_id":"d","role":"helper"})", "duplicate field `room`"},
      {R"({"type":"join","room":null,"device_id":"d","role":"helper"})",
       "invalid type: null, expected a string"},
      {R"({"type":"join","room":1,"device_id":"d","role":"helper"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mline_index":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mline_index":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mline_index":1.5})",
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mid":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      // "-0" is the float -0.0 to the reference reader, wherever an integer is expected.
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":-0})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"type":"ice","from":"a","to":"b","candidate":"c","sdp_mline_index":-0})",
       "invalid type: floating point `-0.0`, expected u16"},
      {R"({"type":"capability","from":"h","releases":{"r":[-0]}})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":"3"})",
       R"(invalid type: string "3", expected u64)"},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":null})",
       "invalid type: null, expected u64"},
      {R"({"type":"chunk_request_ws","from":"p","release_id":"r","index":3,"bin":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"capability","from":"h","releases":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"capability","from":"h","releases":{"r":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"capability","from":"h","releases":{"r":[0,-2]}})",
       "invalid value: integer `-2`, expected u64"},
      // Array form lengths.
      {R"(["ice","a","b","c"])", "invalid length 3, expected struct variant Signal::Ice with 6 elements"},
      {R"(["query","a"])", "invalid length 1, expected struct variant Signal::Query with 3 elements"},
      {R"(["chunk_request_ws","p"])",
       "invalid length 2, expected struct variant Signal::ChunkRequestWs with 6 elements"},
      {R"(["query","a","r","room","x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["join"])", "invalid length 0, expected struct variant Signal::Join with 3 elements"},
      // A field error is found before what follows the value is looked at.
      {R"({"type":"join"} x)", "missing field `room`"},
  };
  // Each case must throw with exactly its message. A text that is accepted would give an empty
  // message and fail the comparison.
  for (const auto& c : cases) EXPECT_EQ(error_text([&] { parse_signal(c.text); }), c.error) << c.text;
}

// 127 levels of nesting read, also inside an ignored value; the 128th fails.
TEST(SignalRead, DepthLimit) {
  // Builds a peer_left whose ignored field x holds the given number of nested arrays. The outer
  // object is one more level, so nested(126) is 127 levels deep in all.
  auto nested = [](int arrays) {
    return R"({"type":"peer_left","peer_id":"p","x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}";
  };
  // 127 levels read without error, even though x's value is skipped.
  EXPECT_EQ(error_text([&] { parse_signal(nested(126)); }), "");
  // 127 arrays plus the object make 128 levels, one past the limit.
  EXPECT_EQ(
      error_text([&] { parse_signal(nested(127)); }).rfind("recursion limit exceeded at line 1 column ", 0),
      0u);
  // 200000 unclosed brackets fail on the depth limit, not on reaching the end of the input. The
  // scan therefore stops at the limit instead of going down through the whole text.
  EXPECT_EQ(error_text([&] {
              parse_signal(R"({"type":"join","x":)" + std::string(200000, '['));
            }).rfind("recursion limit exceeded", 0),
            0u);
}

}  // namespace
}  // namespace kv::webrtc
