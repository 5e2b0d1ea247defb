// The other messages of the signalling connection: the capability announcement with sorted keys, the
// subscribe and stats messages, the binary chunk frame of the WebSocket fallback, and the rule that
// tells the server's own notices from peer signals.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/json_value.hpp"
#include "webrtc/releases.hpp"

namespace kv::webrtc {

// The capability announcement (the content of a "capability" Signal), keys in sorted byte order:
// {"from":..,"releases":{..},"room":..,"to":..,"type":"capability"}. The release ids are sorted too;
// each list keeps the caller's order. "room" and "to" are left out when empty.
std::string build_capability_message(std::string_view from, std::string_view to, const ReleaseMap& releases,
                                     std::string_view room);

// SubscribeMessage: {"rooms":[<room>,...],"type":"subscribe"}, rooms in the given order.
std::string build_subscribe_message(std::span<const std::string> rooms);

// The "caps" object of a stats message: every release of `snapshot` in its iteration order, or the
// single release given.
std::string caps_json(const ReleaseMap& snapshot);
std::string caps_json(std::string_view release_id, const std::vector<uint64_t>& indices);

// StatsMessage, device form: {"type":"stats","from":"<from>","given":<given>,"taken":0,"caps":<caps>}.
std::string build_stats_message(std::string_view from, uint64_t given, std::string_view caps);
// StatsMessage, release form: the device form with ,"room":"rel:<release_id>" before the closing brace.
std::string build_stats_message(std::string_view from, uint64_t given, std::string_view caps,
                                std::string_view release_id);
// One stats tick: the device form for the whole snapshot, then one release form per release of the
// snapshot in its iteration order, all with the same `given`.
std::vector<std::string> build_stats_tick(std::string_view from, uint64_t given, const ReleaseMap& snapshot);

// TcpFallbackFrame: 0xB1, the requester id's byte length (16-bit big-endian), the id, the chunk index
// (32-bit big-endian), the chunk bytes; exactly 7 + id length + chunk length bytes, allocated once.
constexpr uint8_t kFallbackFrameKind = 0xB1;
constexpr size_t kFallbackMaxIdLength = 0xFFFF;
constexpr uint64_t kFallbackMaxIndex = 0xFFFFFFFFu;
// nullopt when the id is longer than 65,535 bytes or the index above 4,294,967,295: the frame cannot
// carry them, and truncating either would hand the requester the wrong chunk or a frame meant for
// someone else. The caller then answers with the text form ("chunk_data_ws"), which has no such limit.
std::optional<std::vector<uint8_t>> build_fallback_frame(std::string_view requester, uint64_t index,
                                                         std::span<const uint8_t> chunk);
std::optional<std::vector<uint8_t>> build_fallback_frame(std::string_view requester, uint64_t index,
                                                         std::string_view chunk);

// The whole text as one generic JSON value (strict, whitespace around it allowed, depth 128, a key
// given twice: the later value is seen). Throws kv::json::DecodeError.
JsonValue peek_json_type(std::string_view text);

// True for the server's notices: an object whose "type" is the string "subscribed" or "snapshot".
// Every other text, also one that is not JSON, is for parse_signal.
bool is_server_notice(std::string_view text);

}  // namespace kv::webrtc
