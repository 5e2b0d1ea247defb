/*
 * Checks the Record-driven JSON codec, where each Record specialization gives a type's name and
 * its fields as name and member-pointer pairs that `decode`, `Codec::read` and `encode` walk.
 * Decoding accepts objects with keys in any order and unknown keys skipped, as well as positional
 * arrays. Refusals must match the reference reader's message, line and column exactly. A depth
 * budget limits only the nesting of values that are read, and `encode` writes compact text in
 * field declaration order.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace {

struct Meta {
  uint64_t index = 0;
  uint64_t size = 0;
  std::string sha256;
};
struct Seed {
  std::string device_id;
  std::vector<uint64_t> chunks;
  std::optional<std::string> peer_id;
  std::vector<std::string> addrs;
};
struct Holder {
  std::vector<Meta> chunks;
  bool flag = false;
  uint16_t small = 0;
  int64_t signed_v = 0;
};

}  // namespace

template <>
struct kv::json::Record<Meta> {
  static constexpr std::string_view name = "Meta";
  // Every field here uses plain `field`, so each one is required and a missing one is reported by
  // name.
  static constexpr auto fields = std::make_tuple(field("index", &Meta::index), field("size", &Meta::size),
                                                 field("sha256", &Meta::sha256));
};
template <>
struct kv::json::Record<Seed> {
  static constexpr std::string_view name = "Seed";
  static constexpr auto fields =
      std::make_tuple(field("device_id", &Seed::device_id), field("chunks", &Seed::chunks),
                      field("peer_id", &Seed::peer_id), field_default("addrs", &Seed::addrs));
};
template <>
struct kv::json::Record<Holder> {
  static constexpr std::string_view name = "Holder";
  // Holder nests a vector of Meta and narrows `small` to u16. Errors inside an element therefore
  // carry positions in the outer text, and out-of-range integers are refused by width.
  static constexpr auto fields =
      std::make_tuple(field("chunks", &Holder::chunks), field("flag", &Holder::flag),
                      field("small", &Holder::small), field("signed_v", &Holder::signed_v));
};

namespace {

using kv::json::decode;
using kv::json::DecodeError;

// Returns the DecodeError message. It returns "<no error>" otherwise, so a decode that
// unexpectedly succeeds fails the comparison instead of matching an empty expectation.
std::string error_of(auto fn) {
  try {
    fn();
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonRecord, AcceptsOddButValidForms) {
  // Leading space and a trailing CRLF are allowed, the unknown key x is skipped however deeply it
  // nests, and the keys arrive out of declaration order.
  auto m = decode<Meta>(" {\"sha256\":\"ab\",\"x\":{\"y\":[1,{\"z\":null}]},\"size\":5,\"index\":0}\r\n");
  EXPECT_EQ(m.index, 0u);
  EXPECT_EQ(m.size, 5u);
  EXPECT_EQ(m.sha256, "ab");
  // A two-element array fills `device_id` and `chunks` by position. The two trailing fields may be
  // left out because one is optional and the other has a default.
  auto s = decode<Seed>("[\"d\",[1,2]]");
  EXPECT_EQ(s.device_id, "d");
  EXPECT_EQ(s.chunks, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(s.peer_id);
  EXPECT_TRUE(s.addrs.empty());
  auto s2 = decode<Seed>("{\"device_id\":\"\\u4e2d\\n\",\"chunks\":[18446744073709551615],\"peer_id\":null}");
  EXPECT_EQ(s2.device_id, "\xe4\xb8\xad\n");
  EXPECT_EQ(s2.chunks[0], UINT64_MAX);
}

TEST(JsonRecord, RefusalsCarryTheReaderMessageAndPosition) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A column is that of the last character consumed. For an empty body nothing is consumed, giving
  // column 0, and "[1,2]" is refused at its closing bracket, column 5. An integer beyond the u64
  // range is read as a float, which is why 18446744073709551616 gets the floating-point message.
  std::vector<Case> meta_cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"index\":1,\"size\":2,\"sha256\":\"a\"} x", "trailing characters at line 1 column 35"},
      {"{\"index\":1,\"index\":2}", "duplicate field `index` at line 1 column 18"},
      {"{\"index\":1,\"sha256\":\"a\"}", "missing field `size` at line 1 column 24"},
      {"{}", "missing field `index` at line 1 column 2"},
      {"{\"index\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"{\"index\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      // "-0" reads as the float -0.0, as it does for the reference reader.
      {"{\"index\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {"{\"index\":1e3}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 12"},
      {"{\"index\":18446744073709551616}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {"{\"index\":\"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 12"},
      {"{\"index\":1,\"size\":2,\"sha256\":null}",
       "invalid type: null, expected a string at line 1 column 33"},
      {"[1,2]", "invalid length 2, expected struct Meta with 3 elements at line 1 column 5"},
      {"[1,2,\"a\",4]", "trailing characters at line 1 column 10"},
      {"null", "invalid type: null, expected struct Meta at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Meta at line 1 column 3"},
      {"{\"index\":1,\n\"size\":2,\n  \"sha256\":5}",
       "invalid type: integer `5`, expected a string at line 3 column 12"},
      {"{\"index\":01}", "invalid number at line 1 column 11"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : meta_cases) EXPECT_EQ(error_of([&] { decode<Meta>(c.body); }), c.error) << c.body;
  EXPECT_EQ(error_of([&] { decode<Seed>("{\"device_id\":\"d\",\"chunks\":[],\"addrs\":null}"); }),
            "invalid type: null, expected a sequence at line 1 column 41");
  EXPECT_EQ(error_of([&] { decode<Seed>("[\"d\"]"); }),
            "invalid length 1, expected struct Seed with 4 elements at line 1 column 5");
  EXPECT_EQ(error_of([&] { decode<Holder>("{\"chunks\":[],\"flag\":\"true\"}"); }),
            "invalid type: string \"true\", expected a boolean at line 1 column 26");
  EXPECT_EQ(error_of([&] { decode<Holder>("{\"chunks\":[],\"flag\":true,\"small\":70000}"); }),
            "invalid value: integer `70000`, expected u16 at line 1 column 38");
  // A field missing from a nested object is reported at that object's closing brace, which is
  // column 22 of the whole text.
  EXPECT_EQ(error_of([&] { decode<Holder>("{\"chunks\":[{\"index\":1}]}"); }),
            "missing field `size` at line 1 column 22");
}

TEST(JsonRecord, DepthBudgetCountsOnlyValuesThatAreRead) {
  // Skipped values nest freely; read ones spend the budget of 128.
  std::string deep_skip =
      "{\"index\":1,\"size\":2,\"sha256\":\"a\",\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_NO_THROW(decode<Meta>(deep_skip));
  using Nested = std::vector<std::vector<std::vector<uint64_t>>>;
  // Three nested arrays fit well within the default budget of 128.
  EXPECT_NO_THROW(decode<Nested>("[[[1]]]"));
  // With a budget of 2, the refusal comes on entering the inner array, at column 2.
  kv::json::Reader r("[[1]]", 2);
  std::vector<std::vector<uint64_t>> v;
  EXPECT_EQ(error_of([&] { kv::json::Codec<decltype(v)>::read(r, v); }),
            "recursion limit exceeded at line 1 column 2");
}

TEST(JsonWrite, CompactTextInDeclarationOrderWithEscapes) {
  Seed s{"a\"b\\c\n\x01/中", {0, 7, 12}, std::nullopt, {}};
  EXPECT_EQ(kv::json::encode(s),
            "{\"device_id\":\"a\\\"b\\\\c\\n\\u0001/中\",\"chunks\":[0,7,12],\"peer_id\":null,\"addrs\":[]}");
}

}  // namespace
