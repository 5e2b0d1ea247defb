/*
 * Writes the signalling connection's outgoing texts by hand as compact JSON with a fixed key
 * order, using the tagged writers for index lists and release maps. It also packs the binary
 * fallback frame and tells the server's notices apart from peer signals. Stats ticks reuse
 * caps_json and build_stats_message, so both stats forms share one key layout. Incoming texts are
 * read once as a generic value by peek_json_type, which is_server_notice inspects.
 */
#include "webrtc/server_msgs.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "webrtc/tagged.hpp"

namespace kv::webrtc {

std::string build_capability_message(std::string_view from, std::string_view to, const ReleaseMap& releases,
                                     std::string_view room) {
  // Pointers to the map's entries are sorted, not the entries, so no index list is copied just to
  // order the keys.
  std::vector<const ReleaseMap::value_type*> sorted;
  sorted.reserve(releases.size());
  for (const auto& entry : releases) sorted.push_back(&entry);
  // std::string compares like memcmp: sorted byte order.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  std::string out;
  out.reserve(128);
  out += "{\"from\":";
  json::write_string(out, from);
  out += ",\"releases\":{";
  // A comma goes before every release after the first, so an empty map writes "releases":{}.
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, sorted[i]->first);
    out += ':';
    tagged::write_value(out, sorted[i]->second);
  }
  out += '}';
  // "room" and "to" are placed between "releases" and "type" to keep the keys in byte order; each
  // is skipped when empty.
  if (!room.empty()) {
    out += ",\"room\":";
    json::write_string(out, room);
  }
  if (!to.empty()) {
    out += ",\"to\":";
    json::write_string(out, to);
  }
  out += ",\"type\":\"capability\"}";
  return out;
}

std::string build_subscribe_message(std::span<const std::string> rooms) {
  std::string out = "{\"rooms\":[";
  for (size_t i = 0; i < rooms.size(); ++i) {
    if (i) out += ',';
    json::write_string(out, rooms[i]);
  }
  out += "],\"type\":\"subscribe\"}";
  return out;
}

std::string caps_json(const ReleaseMap& snapshot) {
  std::string out;
  tagged::write_value(out, snapshot);
  return out;
}

// Same shape as caps_json over a map of one entry, e.g. ("r1", {0,3}) gives {"r1":[0,3]}.
std::string caps_json(std::string_view release_id, const std::vector<uint64_t>& indices) {
  std::string out = "{";
  json::write_string(out, release_id);
  out += ':';
  tagged::write_value(out, indices);
  out += '}';
  return out;
}

namespace {

// The device id and the release id are escaped like any JSON text. For the ids the helper uses
// (base58 digits, the suffix's letters, digits, "-" and "_") that changes nothing, but a release id
// written back by a page is taken as received and must not be able to break the message.
std::string stats_text(std::string_view from, uint64_t given, std::string_view caps,
                       const std::string_view* release) {
  std::string out;
  out.reserve(64 + from.size() + caps.size() + (release ? release->size() + 12 : 0));
  out += "{\"type\":\"stats\",\"from\":";
  json::write_string(out, from);
  out += ",\"given\":";
  tagged::write_value(out, given);
  out += ",\"taken\":0,\"caps\":";
  // Caps is inserted unescaped, so callers must pass a complete JSON object such as caps_json's
  // output.
  out += caps;
  if (release) {
    out += ",\"room\":";
    // The prefix and id are escaped together as one string, so a quote inside the id cannot end
    // the room value early.
    std::string room = "rel:";
    room += *release;
    json::write_string(out, room);
  }
  out += '}';
  return out;
}

}  // namespace

std::string build_stats_message(std::string_view from, uint64_t given, std::string_view caps) {
  return stats_text(from, given, caps, nullptr);
}

std::string build_stats_message(std::string_view from, uint64_t given, std::string_view caps,
                                std::string_view release_id) {
  return stats_text(from, given, caps, &release_id);
}

std::vector<std::string> build_stats_tick(std::string_view from, uint64_t given, const ReleaseMap& snapshot) {
  std::vector<std::string> out;
  out.reserve(snapshot.size() + 1);
  // The device form comes first, then one message per release in the map's iteration order, all
  // sharing `given`.
  out.push_back(build_stats_message(from, given, caps_json(snapshot)));
  for (const auto& [release, indices] : snapshot)
    out.push_back(build_stats_message(from, given, caps_json(release, indices), release));
  return out;
}

std::optional<std::vector<uint8_t>> build_fallback_frame(std::string_view requester, uint64_t index,
                                                         std::span<const uint8_t> chunk) {
  // Checked before allocating, so an oversize id or index never yields a frame with truncated
  // fields.
  if (requester.size() > kFallbackMaxIdLength || index > kFallbackMaxIndex) return std::nullopt;
  const size_t id_len = requester.size();
  // The fixed 7 bytes are the kind byte, the 2-byte length and the 4-byte index. For example, id
  // "ab", index 258 and 3 chunk bytes give 12 bytes: B1 00 02 'a' 'b' 00 00 01 02 then the chunk.
  std::vector<uint8_t> frame(7 + id_len + chunk.size());
  uint8_t* p = frame.data();
  *p++ = kFallbackFrameKind;
  *p++ = static_cast<uint8_t>(id_len >> 8);
  *p++ = static_cast<uint8_t>(id_len);
  p = std::copy(requester.begin(), requester.end(), p);
  *p++ = static_cast<uint8_t>(index >> 24);
  *p++ = static_cast<uint8_t>(index >> 16);
  *p++ = static_cast<uint8_t>(index >> 8);
  *p++ = static_cast<uint8_t>(index);
  std::copy(chunk.begin(), chunk.end(), p);
  return frame;
}

std::optional<std::vector<uint8_t>> build_fallback_frame(std::string_view requester, uint64_t index,
                                                         std::string_view chunk) {
  // Reinterprets the text's bytes in place as unsigned bytes, without copying, for the span
  // overload.
  return build_fallback_frame(
      requester, index,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
}

JsonValue peek_json_type(std::string_view text) {
  json::Reader r(text);
  JsonValue v = scan_json_value(r);
  // finish() makes trailing non-whitespace an error, so only a single whole value is accepted.
  r.finish();
  return v;
}

bool is_server_notice(std::string_view text) {
  JsonValue v;
  try {
    v = peek_json_type(text);
  } catch (const json::DecodeError&) {
    return false;
  }
  if (v.kind != JsonValue::Kind::object) return false;
  const JsonValue* type = v.find("type");
  // A "type" that is not a string, such as a number, leaves the text for parse_signal as well.
  return type && type->kind == JsonValue::Kind::string &&
         (type->string == "subscribed" || type->string == "snapshot");
}

}  // namespace kv::webrtc
