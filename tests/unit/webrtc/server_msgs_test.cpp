/*
 * Tests for the text and binary messages a helper sends to the signalling server, and for the
 * readers that sort server replies. Capability and stats texts are compared byte for byte with
 * expected JSON, and capability texts are also read back through parse_signal. The fallback frame
 * tests check the binary layout and the size limits that make the builder refuse. The notice tests
 * and peek_json_type tests check which texts count as server notices and which JSON the strict
 * reader refuses, with its exact error messages.
 */
#include "webrtc/server_msgs.hpp"

#include <gtest/gtest.h>

#include "error_text.hpp"
#include "webrtc/signal.hpp"

namespace kv::webrtc {
namespace {

// Each case gives the builder's inputs and the exact text it must produce. The output keys always
// come in sorted order (from, releases, room, to, type). An empty to or room is left out rather
// than written as "". Release ids are sorted even when the map is built in another order, as in
// the first case where r2 is given before r1.
TEST(CapabilityMessage, SortedKeysAndOptionalEntries) {
  struct Case {
    std::string to;
    ReleaseMap releases;
    std::string room;
    std::string text;
  };
  const Case cases[] = {
      {"",
       {{"r2", {3}}, {"r1", {0, 1}}},
       "",
       R"({"from":"h","releases":{"r1":[0,1],"r2":[3]},"type":"capability"})"},
      {"p",
       {{"r1", {0, 1}}},
       "rel:r1",
       R"({"from":"h","releases":{"r1":[0,1]},"room":"rel:r1","to":"p","type":"capability"})"},
      {"p", {}, "", R"({"from":"h","releases":{},"to":"p","type":"capability"})"},
      {"", {}, "room", R"({"from":"h","releases":{},"room":"room","type":"capability"})"},
      // Byte order: upper case before lower case, multi-byte UTF-8 last; lists keep the given order.
      {"",
       {{"é", {1}}, {"b", {9, 2}}, {"B", {}}, {"a\"", {0}}},
       "",
       R"({"from":"h","releases":{"B":[],"a\"":[0],"b":[9,2],"é":[1]},"type":"capability"})"},
  };
  // Every case is checked twice: once against the exact text, and once by reading the text back.
  // The read-back shows that the sorted key order and the left-out fields still give the same
  // Capability value.
  for (const auto& c : cases) {
    const std::string text = build_capability_message("h", c.to, c.releases, c.room);
    EXPECT_EQ(text, c.text);
    // It is a valid capability signal with the same content.
    EXPECT_EQ(parse_signal(text), Signal(Signal::Capability{"h", c.to, c.releases, c.room})) << text;
  }
}

// The rooms are written in the order given, with no sorting, unlike the release keys of a
// capability message. Both orders are tried to show this.
TEST(SubscribeMessage, RoomsInGivenOrder) {
  EXPECT_EQ(build_subscribe_message(std::vector<std::string>{"rel:b", "rel:a"}),
            R"({"rooms":["rel:b","rel:a"],"type":"subscribe"})");
  EXPECT_EQ(build_subscribe_message(std::vector<std::string>{"rel:a", "rel:b"}),
            R"({"rooms":["rel:a","rel:b"],"type":"subscribe"})");
}

// Stats texts use a fixed key order (type, from, given, taken, caps, room) instead of sorted keys.
// taken is 0 in every case here. The room argument is the bare release id, and the builder adds
// the "rel:" prefix in the text. caps_json takes either a whole map or one release with its list.
TEST(StatsMessage, Templates) {
  EXPECT_EQ(build_stats_message("d", 0, caps_json(ReleaseMap{})),
            R"({"type":"stats","from":"d","given":0,"taken":0,"caps":{}})");
  EXPECT_EQ(build_stats_message("d", 10, caps_json("r", {0, 2}), "r"),
            R"({"type":"stats","from":"d","given":10,"taken":0,"caps":{"r":[0,2]},"room":"rel:r"})");
  EXPECT_EQ(caps_json(ReleaseMap{{"r", {0, 2}}}), R"({"r":[0,2]})");

  // A release id written back by a page is taken as received: it is escaped, so the message stays
  // one well-formed object with the release intact.
  const std::string odd = build_stats_message("d", 1, caps_json("a\"b", {1}), "a\"b");
  // The quote inside the release id appears as \" both in the caps key and in the room value.
  EXPECT_EQ(odd, R"({"type":"stats","from":"d","given":1,"taken":0,"caps":{"a\"b":[1]},"room":"rel:a\"b"})");
  // peek_json_type gives back the unescaped string, so the room reads back exactly as "rel:" plus
  // the id that was passed in.
  EXPECT_EQ(peek_json_type(odd).find("room")->string, "rel:a\"b");
}

// With an empty snapshot the tick is a single device-form message, with no per-release messages
// after it.
TEST(StatsMessage, TickSendsDeviceFormThenOnePerRelease) {
  EXPECT_EQ(build_stats_tick("d", 5, {}),
            std::vector<std::string>{R"({"type":"stats","from":"d","given":5,"taken":0,"caps":{}})"});

  const ReleaseMap snapshot{{"a", {1}}, {"b", {2, 3}}};
  const auto texts = build_stats_tick("d", 7, snapshot);
  // A snapshot of two releases gives one device form plus two per-release messages, three texts in
  // all.
  ASSERT_EQ(texts.size(), 3u);
  // The device form carries the whole snapshot (in the map's order), the others one release each in
  // the same order.
  const JsonValue device = peek_json_type(texts[0]);
  EXPECT_EQ(device.find("caps")->members.size(), 2u);
  EXPECT_EQ(device.find("room"), nullptr);
  size_t i = 1;
  for (const auto& [release, list] : snapshot) {
    // Each per-release text must equal what build_stats_message gives for that one release, with
    // the same device and given count.
    EXPECT_EQ(texts[i], build_stats_message("d", 7, caps_json(release, list), release));
    // The device form's caps members follow the snapshot's iteration order, so member i - 1 lines
    // up with the per-release text at index i.
    EXPECT_EQ(device.find("caps")->members[i - 1].key, release);
    ++i;
  }
}

// The frame is a leading byte, then the id length as two big-endian bytes, then the id, then the
// index as four big-endian bytes, then the chunk. For id "ab", index 5 and chunk 01 02, that gives
// 0xB1, 00 02, 'a' 'b', 00 00 00 05, 01 02, eleven bytes.
TEST(FallbackFrame, Layout) {
  const std::vector<uint8_t> chunk{0x01, 0x02};
  EXPECT_EQ(build_fallback_frame("ab", 5, chunk),
            (std::vector<uint8_t>{0xB1, 0x00, 0x02, 0x61, 0x62, 0x00, 0x00, 0x00, 0x05, 0x01, 0x02}));
  // Empty id and chunk; high bytes of both integers.
  EXPECT_EQ(build_fallback_frame("", 0x01020304, std::string_view()),
            (std::vector<uint8_t>{0xB1, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}));

  // An id length of 0x1234 checks that the high byte of the length is written first.
  const std::string long_id(0x1234, 'x');
  const std::string body(70000, '\xAB');
  auto frame = build_fallback_frame(long_id, 0xFFFFFFFFu, body);
  ASSERT_TRUE(frame);
  // The header is 1 + 2 + 4 = 7 bytes, so the frame size is 7 plus the id length plus the body
  // length.
  EXPECT_EQ(frame->size(), 7 + long_id.size() + body.size());
  // The frame holds no spare capacity, so the buffer must be sized exactly before it is filled.
  EXPECT_EQ(frame->capacity(), frame->size());
  EXPECT_EQ((*frame)[1], 0x12);
  EXPECT_EQ((*frame)[2], 0x34);
  // The first byte of the index comes right after the id. For 0xFFFFFFFF it is 0xFF.
  EXPECT_EQ((*frame)[3 + long_id.size()], 0xFF);
  EXPECT_EQ(frame->back(), 0xAB);
}

// The builder returns an empty result instead of a frame when a field does not fit its width. An
// id of 65535 bytes still fits the two-byte length, but 65536 does not. The index must fit in 32
// bits, so 0x100000000 is refused.
TEST(FallbackFrame, RefusesWhatItCannotCarry) {
  EXPECT_TRUE(build_fallback_frame(std::string(65535, 'i'), 0, std::string_view("c")));
  EXPECT_FALSE(build_fallback_frame(std::string(65536, 'i'), 0, std::string_view("c")));
  EXPECT_FALSE(build_fallback_frame("ab", 0x100000000u, std::string_view("c")));
}

// Only the types "subscribed" and "snapshot" count as notices, and the match is case-sensitive.
// The whole text must be one valid JSON object, with whitespace allowed around it. When the type
// key is repeated, the last value decides. A type that is not a string, an array at the top,
// trailing text and a cut-off object are all refused.
TEST(ServerNotice, Classification) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"subscribed","rooms":["rel:a"]})", true},
      {R"({"type":"snapshot"})", true},
      {R"(  {"peers":[1,{"x":null}],"type":"snapshot"} )", true},
      {R"({"type":"join","type":"snapshot"})", true},  // the later key is the one seen
      {R"({"type":"Subscribed"})", false},
      {R"({"type":"snapshot","type":"join"})", false},
      {R"({"type":["snapshot"]})", false},
      {R"({"kind":"snapshot"})", false},
      {R"(["snapshot"])", false},
      {R"("snapshot")", false},
      {R"({"type":"snapshot"} x)", false},
      {R"({"type":"snapshot")", false},
      {"not json", false},
      {"", false},
      {R"({"type":"peer_joined","peer_id":"p"})", false},
  };
  // A texts that is not a notice makes is_server_notice return false rather than throw.
  for (const auto& [text, notice] : cases) EXPECT_EQ(is_server_notice(text), notice) << text;

  // What is not a notice goes on to the signal reader, which refuses these.
  EXPECT_EQ(
      error_text([] { parse_signal(R"({"type":"Subscribed"})"); }).rfind("unknown variant `Subscribed`", 0),
      0u);
  EXPECT_EQ(error_text([] { parse_signal("not json"); }), "expected ident at line 1 column 2");
  EXPECT_EQ(error_text([] { parse_signal("<html>"); }), "expected value at line 1 column 1");
}

// peek_json_type reads the whole text strictly and keeps every member in the order it was written,
// duplicates included.
TEST(PeekJsonType, StrictWholeText) {
  const JsonValue v = peek_json_type(R"( {"a":[1,-2,1.5,"s",true,null],"a":{}} )");
  ASSERT_EQ(v.kind, JsonValue::Kind::object);
  // find returns the last member with a matching key, so the second "a" (the object) is found. The
  // first "a" (the array) is still members[0].
  EXPECT_EQ(v.find("a")->kind, JsonValue::Kind::object);
  EXPECT_EQ(v.members[0].value.array.size(), 6u);
  // Whole numbers are kept as integers, sign included.
  EXPECT_EQ(v.members[0].value.array[1].number.i, -2);

  EXPECT_EQ(error_text([] { peek_json_type("{} x"); }), "trailing characters at line 1 column 4");
  EXPECT_EQ(error_text([] { peek_json_type("{\"a\":1,}"); }), "trailing comma at line 1 column 8");
  // An empty error text means no exception was thrown, so 127 nested arrays are accepted.
  EXPECT_EQ(error_text([] { peek_json_type(std::string(127, '[') + std::string(127, ']')); }), "");
  // The 128th opening bracket goes past the depth limit, and the error gives that bracket's
  // column.
  EXPECT_EQ(error_text([] { peek_json_type(std::string(128, '[') + std::string(128, ']')); }),
            "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace kv::webrtc
