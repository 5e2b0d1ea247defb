// Data-channel messages between a page (or a fetcher) and the helper: one JSON text per message,
// tagged in "t".
//
// Writing is compact JSON with the tag first and every field in declaration order (nothing is left
// out). Reading is strict JSON with the tag anywhere in the object or the array form ["chunk_request",
// release_id, index]; unknown keys are ignored; every field is required except `data_b64`, which
// reads as the empty text when absent (and may be left off the end of the array form).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kv::webrtc {

// The variants of DataMsg, one struct each (also reachable as DataMsg::<name>).
namespace dc {

// "chunk_request": send me one cached chunk.
struct ChunkRequest {
  std::string release_id;
  uint64_t index = 0;
  bool operator==(const ChunkRequest&) const = default;
};
// "chunk_part": one part of a served chunk.
struct ChunkPart {
  std::string release_id;
  uint64_t index = 0;
  uint64_t part = 0;     // 0-based part number
  uint64_t total = 0;    // number of parts
  std::string data_b64;  // the part in padded standard base64
  bool operator==(const ChunkPart&) const = default;
};
// "chunk_end": the end mark of a served chunk.
struct ChunkEnd {
  std::string release_id;
  uint64_t index = 0;
  bool ok = false;  // false when no readable file was found
  bool operator==(const ChunkEnd&) const = default;
};
// "download": download a whole release on this device.
struct Download {
  std::string release_id;
  bool operator==(const Download&) const = default;
};
// "progress": the course of a requested download.
struct Progress {
  std::string release_id;
  uint64_t done = 0;   // chunks finished so far
  uint64_t total = 0;  // chunks of the release
  bool operator==(const Progress&) const = default;
};
// "done": the requested download finished.
struct Done {
  std::string release_id;
  std::string path;  // the output file on this machine
  bool operator==(const Done&) const = default;
};
// "error": the requested download failed.
struct Error {
  std::string message;  // the error chain on one line
  bool operator==(const Error&) const = default;
};
// "cache_put": one part of a chunk for this device's cache.
struct CachePut {
  std::string release_id;
  uint64_t index = 0;
  uint64_t part = 0;
  uint64_t total = 0;
  std::string data_b64;
  bool operator==(const CachePut&) const = default;
};
// "cache_end": the parts of that chunk are all sent.
struct CacheEnd {
  std::string release_id;
  uint64_t index = 0;
  uint64_t total = 0;  // the number of parts the page says it sent
  bool operator==(const CacheEnd&) const = default;
};

}  // namespace dc

struct DataMsg {
  using ChunkRequest = dc::ChunkRequest;
  using ChunkPart = dc::ChunkPart;
  using ChunkEnd = dc::ChunkEnd;
  using Download = dc::Download;
  using Progress = dc::Progress;
  using Done = dc::Done;
  using Error = dc::Error;
  using CachePut = dc::CachePut;
  using CacheEnd = dc::CacheEnd;

  using Variant =
      std::variant<ChunkRequest, ChunkPart, ChunkEnd, Download, Progress, Done, Error, CachePut, CacheEnd>;
  Variant value;

  DataMsg() = default;
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, DataMsg>>>
  DataMsg(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, so that DataMsg m = DataMsg::Done{...}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The variant's tag ("chunk_request", ...).
  std::string_view tag() const;

  bool operator==(const DataMsg&) const = default;
};

// The compact JSON text of `m`. Cannot fail.
std::string serialize_data_msg(const DataMsg& m);

// Reads one received text. Throws kv::json::DecodeError, positioned for scan-time errors only (as
// parse_signal).
DataMsg parse_data_msg(std::string_view text);

}  // namespace kv::webrtc
