/*
 * Maps each DataMsg alternative to an internally tagged JSON object: the "t" field holds the
 * alternative's tag, and its other fields sit beside it. Each Variant specialisation lists a tag,
 * a name and its fields as pairs of a JSON key and a member pointer. serialize_data_msg and
 * parse_data_msg walk those lists through the tagged helpers, and DataMsg::tag reads the tag of
 * whichever alternative is held.
 */
#include "webrtc/data_msg.hpp"

#include "webrtc/tagged.hpp"

namespace kv::webrtc::tagged {

template <>
struct Variant<DataMsg::ChunkRequest> {
  using S = DataMsg::ChunkRequest;
  // Tags must differ across the specialisations, because the "t" value is what picks the
  // alternative when text is parsed.
  static constexpr std::string_view tag = "chunk_request";
  static constexpr std::string_view name = "DataMsg::ChunkRequest";
  static constexpr auto fields =
      std::make_tuple(required("release_id", &S::release_id), required("index", &S::index));
};

template <>
struct Variant<DataMsg::ChunkPart> {
  using S = DataMsg::ChunkPart;
  static constexpr std::string_view tag = "chunk_part";
  static constexpr std::string_view name = "DataMsg::ChunkPart";
  static constexpr auto fields = std::make_tuple(
      required("release_id", &S::release_id), required("index", &S::index), required("part", &S::part),
      required("total", &S::total), defaulted("data_b64", &S::data_b64));
};

template <>
struct Variant<DataMsg::ChunkEnd> {
  using S = DataMsg::ChunkEnd;
  static constexpr std::string_view tag = "chunk_end";
  static constexpr std::string_view name = "DataMsg::ChunkEnd";
  static constexpr auto fields = std::make_tuple(required("release_id", &S::release_id),
                                                 required("index", &S::index), required("ok", &S::ok));
};

template <>
struct Variant<DataMsg::Download> {
  using S = DataMsg::Download;
  static constexpr std::string_view tag = "download";
  static constexpr std::string_view name = "DataMsg::Download";
  static constexpr auto fields = std::make_tuple(required("release_id", &S::release_id));
};

template <>
struct Variant<DataMsg::Progress> {
  using S = DataMsg::Progress;
  static constexpr std::string_view tag = "progress";
  static constexpr std::string_view name = "DataMsg::Progress";
  static constexpr auto fields = std::make_tuple(required("release_id", &S::release_id),
                                                 required("done", &S::done), required("total", &S::total));
};

template <>
struct Variant<DataMsg::Done> {
  using S = DataMsg::Done;
  static constexpr std::string_view tag = "done";
  static constexpr std::string_view name = "DataMsg::Done";
  static constexpr auto fields =
      std::make_tuple(required("release_id", &S::release_id), required("path", &S::path));
};

template <>
struct Variant<DataMsg::Error> {
  using S = DataMsg::Error;
  static constexpr std::string_view tag = "error";
  static constexpr std::string_view name = "DataMsg::Error";
  static constexpr auto fields = std::make_tuple(required("message", &S::message));
};

// The same five fields as ChunkPart, so a served part and a written-back part differ only in their
// tag.
template <>
struct Variant<DataMsg::CachePut> {
  using S = DataMsg::CachePut;
  static constexpr std::string_view tag = "cache_put";
  static constexpr std::string_view name = "DataMsg::CachePut";
  static constexpr auto fields = std::make_tuple(
      required("release_id", &S::release_id), required("index", &S::index), required("part", &S::part),
      required("total", &S::total), defaulted("data_b64", &S::data_b64));
};

template <>
struct Variant<DataMsg::CacheEnd> {
  using S = DataMsg::CacheEnd;
  static constexpr std::string_view tag = "cache_end";
  static constexpr std::string_view name = "DataMsg::CacheEnd";
  static constexpr auto fields = std::make_tuple(required("release_id", &S::release_id),
                                                 required("index", &S::index), required("total", &S::total));
};

}  // namespace kv::webrtc::tagged

namespace kv::webrtc {

// The visit picks the held alternative and returns its specialisation's tag constant; for example,
// a DataMsg holding Error yields "error".
std::string_view DataMsg::tag() const {
  return std::visit([](const auto& v) { return tagged::Variant<std::decay_t<decltype(v)>>::tag; }, value);
}

std::string serialize_data_msg(const DataMsg& m) {
  std::string out;
  // 128 bytes are reserved up front; longer messages, such as chunk parts carrying base64 data,
  // grow the string as usual.
  out.reserve(128);
  std::visit([&](const auto& v) { tagged::write_variant(out, "t", v); }, m.value);
  return out;
}

DataMsg parse_data_msg(std::string_view text) {
  // Decoding looks at the "t" field to choose the alternative; text with no known tag fails inside
  // decode, which is given the type's description for its message.
  return DataMsg(tagged::decode<DataMsg::Variant>(text, "t", "internally tagged enum DataMsg"));
}

}  // namespace kv::webrtc
