// Signalling messages between peers, carried one per WebSocket text message with the tag in "type".
//
// Writing is compact JSON: the tag first, then the variant's fields in declaration order, some left
// out when empty (see each variant). Reading is strict JSON; the tag may stand anywhere in the object,
// the array form ["query", from, release_id] is accepted too, unknown keys are ignored, and fields
// that may be absent take the defaults documented below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "webrtc/releases.hpp"

namespace kv::webrtc {

// The variants of Signal, one struct each (also reachable as Signal::<name>).
namespace sig {

// "join": the helper enters a room. Every field is required and always written.
struct Join {
  std::string room;       // the room; written even when empty
  std::string device_id;  // the id under which this device signals
  std::string role;       // "helper" or "fetcher"
  bool operator==(const Join&) const = default;
};
// "peer_joined": a peer entered the room (sent by the server).
struct PeerJoined {
  std::string peer_id;  // the peer's device id; required
  std::string room;     // empty when absent; left out when empty
  bool operator==(const PeerJoined&) const = default;
};
// "peer_left": a peer left the room (sent by the server).
struct PeerLeft {
  std::string peer_id;  // required
  std::string room;     // empty when absent; left out when empty
  bool operator==(const PeerLeft&) const = default;
};
// "offer": an SDP offer.
struct Offer {
  std::string from;  // sender's device id; required
  std::string to;    // addressee's device id; required
  std::string sdp;   // the whole SDP text; required
  std::string room;  // empty when absent; left out when empty
  bool operator==(const Offer&) const = default;
};
// "answer": an SDP answer; the same fields as Offer.
struct Answer {
  std::string from;
  std::string to;
  std::string sdp;
  std::string room;
  bool operator==(const Answer&) const = default;
};
// "ice": one trickled ICE candidate.
struct Ice {
  std::string from;                         // required
  std::string to;                           // required
  std::string candidate;                    // the candidate line; required
  std::optional<std::string> sdp_mid;       // absent or null: none; always written (null when none)
  std::optional<uint16_t> sdp_mline_index;  // absent or null: none; always written (null when none)
  std::string room;                         // empty when absent; left out when empty
  bool operator==(const Ice&) const = default;
};
// "query": who can serve chunks of a release?
struct Query {
  std::string from;        // required
  std::string release_id;  // required
  std::string room;        // empty when absent; left out when empty
  bool operator==(const Query&) const = default;
};
// "capability": the chunks the sender can serve, per release.
struct Capability {
  std::string from;     // required
  std::string to;       // empty when absent; always written
  ReleaseMap releases;  // required; a release id given twice keeps the later list
  std::string room;     // empty when absent; left out when empty
  bool operator==(const Capability&) const = default;
};
// "chunk_request_ws": asks for one chunk over the signalling connection.
struct ChunkRequestWs {
  std::string from;        // required
  std::string to;          // empty when absent; left out when empty
  std::string release_id;  // required
  uint64_t index = 0;      // required
  bool bin = false;        // true: answer with a binary fallback frame; false when absent
  std::string room;        // empty when absent; left out when empty
  bool operator==(const ChunkRequestWs&) const = default;
};
// "chunk_data_ws": one chunk (or part of one) in base64 over the signalling connection.
struct ChunkDataWs {
  std::string from;        // required
  std::string to;          // required
  std::string release_id;  // required
  uint64_t index = 0;      // required
  uint64_t part = 0;       // 0 when absent
  uint64_t total = 0;      // 0 when absent
  std::string data_b64;    // padded standard base64; empty when absent or when the read failed
  bool ok = false;         // false when absent
  std::string room;        // empty when absent; left out when empty
  bool operator==(const ChunkDataWs&) const = default;
};

}  // namespace sig

struct Signal {
  using Join = sig::Join;
  using PeerJoined = sig::PeerJoined;
  using PeerLeft = sig::PeerLeft;
  using Offer = sig::Offer;
  using Answer = sig::Answer;
  using Ice = sig::Ice;
  using Query = sig::Query;
  using Capability = sig::Capability;
  using ChunkRequestWs = sig::ChunkRequestWs;
  using ChunkDataWs = sig::ChunkDataWs;

  using Variant = std::variant<Join, PeerJoined, PeerLeft, Offer, Answer, Ice, Query, Capability,
                               ChunkRequestWs, ChunkDataWs>;
  Variant value;

  Signal() = default;
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, Signal>>>
  Signal(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, so that Signal s = Signal::Join{...}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's tag ("join", "peer_joined", ...).
  std::string_view tag() const;

  bool operator==(const Signal&) const = default;
};

// The compact JSON text of `s`. Cannot fail.
std::string serialize_signal(const Signal& s);

// Reads one received text message. Throws kv::json::DecodeError: errors found while scanning the
// text (syntax, trailing characters, a top-level value that is neither object nor array, and every
// error of the tag) end with " at line L column C"; errors in the variant's fields carry no position.
Signal parse_signal(std::string_view text);

}  // namespace kv::webrtc
