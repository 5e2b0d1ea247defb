// Chunk codec throughput on one core: MB/s (10^6 bytes) of chunk bytes turned into a response text
// and back, for uniformly random bytes. The generic record reader is measured too, for comparison.
//
//   bench_chunk_codec [chunk_bytes] [seconds_per_figure]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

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
  size_t chunk = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'097'152;
  double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 1.0;

  std::mt19937_64 rng(42);
  kv::p2p::ChunkResponse response{true, std::vector<uint8_t>(chunk), ""};
  for (auto& b : response.data) b = static_cast<uint8_t>(rng());
  // The frames exactly as the node hands them to the stream layer and receives them from it.
  const std::vector<uint8_t> frame = kv::p2p::encode_response_frame(response);
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (kv::p2p::decode_response_frame(std::span<const uint8_t>(frame)) != response) {
    std::fprintf(stderr, "round trip mismatch\n");
    return 1;
  }

  volatile size_t sink = 0;
  double decode = rate(chunk, seconds, [&] {
    sink = sink + kv::p2p::decode_response_frame(std::span<const uint8_t>(frame)).data.size();
  });
  double encode =
      rate(chunk, seconds, [&] { sink = sink + kv::p2p::encode_response_frame(response).size(); });
  double generic =
      rate(chunk, seconds, [&] { sink = sink + kv::json::decode<GenericResponse>(text).data.size(); });

  const double target = 150.0;
  std::printf("chunk codec, one core, %zu random chunk bytes per response (%zu bytes of text)\n", chunk,
              text.size());
  std::printf("decode: %8.1f MB/s of chunk bytes  %s\n", decode,
              decode >= target ? "(>= 150 target)" : "(BELOW 150 target)");
  std::printf("encode: %8.1f MB/s of chunk bytes  %s\n", encode,
              encode >= target ? "(>= 150 target)" : "(BELOW 150 target)");
  std::printf("generic reader decode, for comparison: %8.1f MB/s of chunk bytes\n", generic);
  return decode >= target && encode >= target ? 0 : 2;
}
