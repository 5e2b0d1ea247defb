// The chunk protocol: one request and one response per stream, both as compact JSON text with
// nothing around it (no length prefix, no terminator). The requester writes its request and closes
// its sending side; the responder reads to the end of the stream (at most kMaxRequestBytes), answers
// and closes; the requester reads to the end (at most kMaxResponseBytes).
//
// This header holds the two messages, their JSON conversions, the read caps, the frames as bytes and
// the mapping of a decoding failure to the I/O-style error of the read. The stream work itself
// (negotiation, time-outs, reading to the end within the cap, writing) belongs to the request-response
// layer that carries the frames.
//
// The response's `data` is the bulk of every exchange (each chunk byte travels as one to three
// decimal digits and a comma), so its array is written from a table and read by a dedicated scanner;
// anything the scanner does not recognise as the plain compact form is handed to the generic JSON
// reader, so the acceptance rules and error messages are those of the generic reader in every case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kv::p2p {

// The protocol id negotiated with multistream-select on every chunk stream (offered and used).
inline constexpr std::string_view kChunkProtocolId = "/kevantor/model-chunk/1.0";

// Read caps: a responder reads at most this much of a request, a requester at most this much of a
// response (the request-response layer is configured with them). Bytes beyond the cap are never
// read; a text cut at the cap fails to decode.
inline constexpr size_t kMaxRequestBytes = 1'048'576;    // 1 MiB
inline constexpr size_t kMaxResponseBytes = 10'485'760;  // 10 MiB

// A request for one chunk of a release.
struct ChunkRequest {
  std::string release_id;  // the release, exactly as the tracker names it
  uint64_t index = 0;      // the chunk number within the release
  bool operator==(const ChunkRequest&) const = default;
};

// The answer to a ChunkRequest. Nothing in it repeats which chunk it answers: the stream does.
struct ChunkResponse {
  bool ok = false;            // true when the chunk is delivered
  std::vector<uint8_t> data;  // the chunk's bytes when ok; empty otherwise
  std::string error;          // empty when ok; the reason of a refusal otherwise
  bool operator==(const ChunkResponse&) const = default;
};

// ----- JSON conversions ------------------------------------------------------------------------
//
// Writers give the compact text: {"release_id":"r1","index":7} and
// {"ok":true,"data":[0,10,255],"error":""}. Readers take one whole text (whitespace around the value
// allowed), keys in any order, unknown keys skipped, duplicate keys refused, also the array forms
// [release_id, index] and [ok, data] / [ok, data, error]; `error` may be absent (then empty), null is
// never a text; `index` is a u64, `data` bytes are 0..255. They throw kv::json::DecodeError with the
// reader's "... at line L column C" text.

std::string serialize_chunk_request(const ChunkRequest& request);
std::string serialize_chunk_response(const ChunkResponse& response);
ChunkRequest deserialize_chunk_request(std::string_view text);
ChunkResponse deserialize_chunk_response(std::string_view text);

// The byte array alone: appends "[b,b,...]" to `out`.
void write_byte_array(std::string& out, std::span<const uint8_t> bytes);

// ----- instruction-set paths of the byte-array codec ------------------------------------------
//
// The array's inner loops exist once per instruction set; all give the same bytes and texts and
// accept exactly the same inputs. The widest one the CPU supports is used; tests and benchmarks may
// force another (process-wide, not meant to change while other threads encode or decode).
enum class CodecKernel { scalar, sse2, avx2, avx512 };

// "scalar", "SSE2", "AVX2", "AVX-512".
std::string_view codec_kernel_name(CodecKernel kernel);
// Built in and supported by this CPU (AVX-512 means BW, VBMI and VBMI2).
bool codec_kernel_supported(CodecKernel kernel);
// The path in use.
CodecKernel codec_kernel();
// Uses `kernel` from now on; false, and nothing changes, when it is not supported.
bool set_codec_kernel(CodecKernel kernel);

// ----- stream side -----------------------------------------------------------------------------

// The I/O-style failure of reading one message: its message is the JSON reader's text with the
// position where it stopped, e.g. "EOF while parsing an object at line 1 column 10485760".
class ChunkIoError : public kv::Error {
 public:
  enum class Kind {
    invalid_data,    // the bytes read are not a valid message
    unexpected_eof,  // the text stopped before the message was complete (also: cut at the cap)
  };
  ChunkIoError(Kind kind, std::string message) : kv::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The I/O-style error for a decoding failure: unexpected_eof for the reader's "EOF while parsing ..."
// errors, invalid_data for every other one.
ChunkIoError to_io_error(const kv::json::DecodeError& e);

// The bytes a stream carries: the message's JSON text, nothing around it.
std::vector<uint8_t> encode_request_frame(const ChunkRequest& request);
std::vector<uint8_t> encode_response_frame(const ChunkResponse& response);
// The same bytes written into `buffer` (its contents are replaced, its capacity is reused).
std::vector<uint8_t> encode_response_frame(const ChunkResponse& response, std::vector<uint8_t> buffer);
// The exact length of encode_response_frame(response).
size_t response_frame_size(const ChunkResponse& response);

// Decoding of a whole frame as read from a stream (already cut at the cap); failures are thrown as
// ChunkIoError.
ChunkRequest decode_request_frame(std::string_view frame);
ChunkResponse decode_response_frame(std::string_view frame);
ChunkRequest decode_request_frame(std::span<const uint8_t> frame);
ChunkResponse decode_response_frame(std::span<const uint8_t> frame);

// A response frame read as the stream delivers it, so that decoding overlaps the transfer: `feed`
// takes the stream's bytes in order as they arrive (already cut at the cap), `finish` at the end of
// the stream gives the response, or throws ChunkIoError exactly as decode_response_frame does for
// the whole text (same kind, same message, same position).
//
// A frame in the form encode_response_frame writes is decoded as it arrives and its text is not
// kept (only the bytes after the array's ']'); from the first byte that leaves that form on, the
// text is kept whole and read by the generic reader at `finish`.
class ResponseFrameReader {
 public:
  ResponseFrameReader();
  ~ResponseFrameReader();
  ResponseFrameReader(ResponseFrameReader&&) noexcept;
  ResponseFrameReader& operator=(ResponseFrameReader&&) noexcept;

  void feed(std::span<const uint8_t> bytes);
  ChunkResponse finish();
  // The bytes fed so far.
  size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A response frame written piece by piece, so that encoding overlaps the transfer: the pieces, in
// order, are the bytes of encode_response_frame(response), each encoded straight into `out` (no
// frame is built first). `response` must outlive the writer.
class ResponseFrameWriter {
 public:
  explicit ResponseFrameWriter(const ChunkResponse& response);
  ~ResponseFrameWriter();
  ResponseFrameWriter(ResponseFrameWriter&&) noexcept;
  ResponseFrameWriter& operator=(ResponseFrameWriter&&) noexcept;

  // The whole frame's length (response_frame_size(response)).
  size_t size() const;
  // Fills `out` with the next bytes: out.size() of them, or all that are left when fewer are. 0 at
  // the end.
  size_t next(std::span<uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kv::p2p

template <>
struct kv::json::Record<kv::p2p::ChunkRequest> {
  static constexpr std::string_view name = "ChunkRequest";
  static constexpr auto fields = std::make_tuple(field("release_id", &kv::p2p::ChunkRequest::release_id),
                                                 field("index", &kv::p2p::ChunkRequest::index));
};
