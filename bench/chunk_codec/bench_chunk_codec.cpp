// Chunk codec throughput on one core: MB/s (10^6 bytes) of chunk bytes turned into a response text
// and back, for uniformly random bytes, per instruction-set path of the byte-array codec that this
// CPU supports: whole frames, and the piecewise reader and writer in 64 KiB pieces. The generic
// record reader is measured too, for comparison.
//
//   bench_chunk_codec [chunk_bytes] [seconds_per_figure]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "p2p/chunk_protocol.hpp"

namespace {

struct GenericResponse {
  bool ok = false;
  std::vector<uint8_t> data;
  std::string error;
};

}  // namespace

template <>
struct kv::json::Record<GenericResponse> {
  static constexpr std::string_view name = "ChunkResponse";
  static constexpr auto fields =
      std::make_tuple(field("ok", &GenericResponse::ok), field("data", &GenericResponse::data),
                      field_default("error", &GenericResponse::error));
};

namespace {

using Clock = std::chrono::steady_clock;

// Runs `op` until `seconds` have passed (at least three times); MB/s of `bytes` per run.
template <class F>
double rate(size_t bytes, double seconds, F&& op) {
  op();  // warm-up
  size_t runs = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    op();
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds || runs < 3);
  return static_cast<double>(bytes) * static_cast<double>(runs) / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using kv::p2p::CodecKernel;
  size_t chunk = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'048'576;
  double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 1.0;
  const size_t piece = 65'536;

  std::mt19937_64 rng(42);
  kv::p2p::ChunkResponse response{true, std::vector<uint8_t>(chunk), ""};
  for (auto& b : response.data) b = static_cast<uint8_t>(rng());
  // The frames exactly as the node hands them to the stream layer and receives them from it.
  const std::vector<uint8_t> frame = kv::p2p::encode_response_frame(response);
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());

  std::printf(
      "chunk codec, one core, %zu random chunk bytes per response (%zu bytes of text), MB/s of chunk bytes\n",
      chunk, text.size());
  std::printf("%-8s %10s %10s %14s %14s\n", "path", "decode", "encode", "reader 64KiB", "writer 64KiB");
  const CodecKernel best = kv::p2p::codec_kernel();
  volatile size_t sink = 0;
  std::vector<uint8_t> out(piece);
  double best_decode = 0, best_encode = 0;
  bool mismatch = false;
  for (CodecKernel k : {CodecKernel::scalar, CodecKernel::sse2, CodecKernel::avx2, CodecKernel::avx512}) {
    if (!kv::p2p::set_codec_kernel(k)) {
      std::printf("%-8s (not supported here)\n", std::string(kv::p2p::codec_kernel_name(k)).c_str());
      continue;
    }
    if (kv::p2p::decode_response_frame(std::span<const uint8_t>(frame)) != response ||
        kv::p2p::encode_response_frame(response) != frame) {
      std::fprintf(stderr, "%s: round trip mismatch\n", std::string(kv::p2p::codec_kernel_name(k)).c_str());
      mismatch = true;
      continue;
    }
    double decode = rate(chunk, seconds, [&] {
      sink = sink + kv::p2p::decode_response_frame(std::span<const uint8_t>(frame)).data.size();
    });
    double encode =
        rate(chunk, seconds, [&] { sink = sink + kv::p2p::encode_response_frame(response).size(); });
    double reader = rate(chunk, seconds, [&] {
      kv::p2p::ResponseFrameReader r;
      for (size_t at = 0; at < frame.size(); at += piece)
        r.feed(std::span<const uint8_t>(frame).subspan(at, std::min(piece, frame.size() - at)));
      sink = sink + r.finish().data.size();
    });
    double writer = rate(chunk, seconds, [&] {
      kv::p2p::ResponseFrameWriter w(response);
      while (size_t n = w.next(out)) sink = sink + n;
    });
    if (k == best) best_decode = decode, best_encode = encode;
    std::printf("%-8s %10.1f %10.1f %14.1f %14.1f%s\n", std::string(kv::p2p::codec_kernel_name(k)).c_str(),
                decode, encode, reader, writer, k == best ? "  (in use)" : "");
  }
  kv::p2p::set_codec_kernel(best);
  double generic =
      rate(chunk, seconds, [&] { sink = sink + kv::json::decode<GenericResponse>(text).data.size(); });
  std::printf("generic reader decode, for comparison: %.1f MB/s\n", generic);

  const double decode_target = 1000.0, encode_target = 1500.0;
  std::printf("path in use: decode %s 1000 target, encode %s 1500 target\n",
              best_decode >= decode_target ? ">=" : "BELOW", best_encode >= encode_target ? ">=" : "BELOW");
  return mismatch ? 1 : best_decode >= decode_target && best_encode >= encode_target ? 0 : 2;
}
