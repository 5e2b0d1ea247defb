/*
 * Describes each alternative of Signal to the shared tagged codec and provides tag lookup,
 * serialization and parsing for it. Each Variant specialization gives the tag string written under
 * the "type" key, a display name, and a tuple of fields. Each field pairs a JSON key with a member
 * pointer through a wrapper (required, defaulted or nullable), some with an Emit flag.
 * serialize_signal and parse_signal pass Signal's variant to tagged::write_variant and
 * tagged::decode, which read these tables. A new alternative therefore needs its own
 * specialization here to get a tag and a field table.
 */
#include "webrtc/signal.hpp"

#include "webrtc/tagged.hpp"

namespace kv::webrtc::tagged {

using E = Emit;

// Join lists only required fields. Every other alternative below ends with a defaulted room
// flagged E::unless_empty, while Join's room is required.
template <>
struct Variant<Signal::Join> {
  using S = Signal::Join;
  static constexpr std::string_view tag = "join";
  static constexpr std::string_view name = "Signal::Join";
  static constexpr auto fields = std::make_tuple(
      required("room", &S::room), required("device_id", &S::device_id), required("role", &S::role));
};

template <>
struct Variant<Signal::PeerJoined> {
  using S = Signal::PeerJoined;
  // PeerJoined and PeerLeft share the same field shape and differ only in tag and name.
  static constexpr std::string_view tag = "peer_joined";
  static constexpr std::string_view name = "Signal::PeerJoined";
  static constexpr auto fields =
      std::make_tuple(required("peer_id", &S::peer_id), defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::PeerLeft> {
  using S = Signal::PeerLeft;
  static constexpr std::string_view tag = "peer_left";
  static constexpr std::string_view name = "Signal::PeerLeft";
  static constexpr auto fields =
      std::make_tuple(required("peer_id", &S::peer_id), defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::Offer> {
  using S = Signal::Offer;
  static constexpr std::string_view tag = "offer";
  static constexpr std::string_view name = "Signal::Offer";
  // Offer and Answer have identical field lists, so only the tag tells them apart in the JSON.
  static constexpr auto fields =
      std::make_tuple(required("from", &S::from), required("to", &S::to), required("sdp", &S::sdp),
                      defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::Answer> {
  using S = Signal::Answer;
  static constexpr std::string_view tag = "answer";
  static constexpr std::string_view name = "Signal::Answer";
  static constexpr auto fields =
      std::make_tuple(required("from", &S::from), required("to", &S::to), required("sdp", &S::sdp),
                      defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::Ice> {
  using S = Signal::Ice;
  static constexpr std::string_view tag = "ice";
  static constexpr std::string_view name = "Signal::Ice";
  // sdp_mid and sdp_mline_index are the only nullable fields in this file; every other optional
  // field is defaulted.
  static constexpr auto fields = std::make_tuple(
      required("from", &S::from), required("to", &S::to), required("candidate", &S::candidate),
      nullable("sdp_mid", &S::sdp_mid), nullable("sdp_mline_index", &S::sdp_mline_index),
      defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::Query> {
  using S = Signal::Query;
  static constexpr std::string_view tag = "query";
  static constexpr std::string_view name = "Signal::Query";
  static constexpr auto fields =
      std::make_tuple(required("from", &S::from), required("release_id", &S::release_id),
                      defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::Capability> {
  using S = Signal::Capability;
  static constexpr std::string_view tag = "capability";
  static constexpr std::string_view name = "Signal::Capability";
  // Capability's "to" is defaulted with no Emit flag, while ChunkRequestWs gives its "to"
  // E::unless_empty. The writer may therefore treat the two fields differently.
  static constexpr auto fields =
      std::make_tuple(required("from", &S::from), defaulted("to", &S::to), required("releases", &S::releases),
                      defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::ChunkRequestWs> {
  using S = Signal::ChunkRequestWs;
  static constexpr std::string_view tag = "chunk_request_ws";
  static constexpr std::string_view name = "Signal::ChunkRequestWs";
  static constexpr auto fields =
      std::make_tuple(required("from", &S::from), defaulted("to", &S::to, E::unless_empty),
                      required("release_id", &S::release_id), required("index", &S::index),
                      defaulted("bin", &S::bin), defaulted("room", &S::room, E::unless_empty));
};

template <>
struct Variant<Signal::ChunkDataWs> {
  using S = Signal::ChunkDataWs;
  static constexpr std::string_view tag = "chunk_data_ws";
  static constexpr std::string_view name = "Signal::ChunkDataWs";
  // Only from, to, release_id and index are required here. part, total, data_b64 and ok are
  // defaulted without a flag, and room is defaulted with E::unless_empty.
  static constexpr auto fields = std::make_tuple(
      required("from", &S::from), required("to", &S::to), required("release_id", &S::release_id),
      required("index", &S::index), defaulted("part", &S::part), defaulted("total", &S::total),
      defaulted("data_b64", &S::data_b64), defaulted("ok", &S::ok),
      defaulted("room", &S::room, E::unless_empty));
};

}  // namespace kv::webrtc::tagged

namespace kv::webrtc {

// Returns the tag of whichever alternative value currently holds, taken from that alternative's
// Variant specialization; a held Join yields "join".
std::string_view Signal::tag() const {
  return std::visit([](const auto& v) { return tagged::Variant<std::decay_t<decltype(v)>>::tag; }, value);
}

std::string serialize_signal(const Signal& s) {
  std::string out;
  // Only a capacity hint; the string still grows as write_variant appends.
  out.reserve(128);
  // Writes the held alternative with its tag under the "type" key, the same key parse_signal
  // passes to decode.
  std::visit([&](const auto& v) { tagged::write_variant(out, "type", v); }, s.value);
  return out;
}

Signal parse_signal(std::string_view text) {
  // Decodes text into Signal's variant with "type" as the tag key; the final string is the
  // description the decoder receives.
  return Signal(tagged::decode<Signal::Variant>(text, "type", "internally tagged enum Signal"));
}

}  // namespace kv::webrtc
