// rtc_throughput <chromium|ndc> [megabytes]: our side sends chunk-like messages (a ~100-byte JSON
// header and 4,096 base64 characters) over one data channel, paced on the buffered amount (send
// while under 1 MiB, then wait until under 256 KiB), to a receiver that counts them. Prints MB/s of
// message bytes (MB = 10^6 bytes, first send to the receiver's last message) and this process's
// peak RSS (VmHWM). Run it inside a loopback-only network namespace (run.sh does).
// For comparison: KV_BENCH_BURST=1 sends back-to-back without pacing; KV_BENCH_TCP=1 also offers
// ICE-TCP candidates (UDP only otherwise).
#include "harness.hpp"

#include <cstdio>
#include <fstream>

using namespace rtctest;

namespace {

std::string vm_hwm() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

std::string make_message(std::uint64_t index, std::uint64_t total, const std::string& payload) {
  char head[160];
  std::snprintf(head, sizeof head,
                "{\"type\":\"chunk\",\"release_id\":\"bench-release-0001\",\"index\":%llu,\"part\":%llu,"
                "\"total\":%llu,\"len\":3072,\"data_b64\":\"",
                static_cast<unsigned long long>(index / 16), static_cast<unsigned long long>(index % 16),
                static_cast<unsigned long long>(total));
  return head + payload + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string stack = argc > 1 ? argv[1] : "chromium";
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 80;
  rtc::set_log_handler([](rtc::LogLevel l, std::string_view target, std::string_view text) {
    if (l <= rtc::LogLevel::error)
      std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(text.size()), text.data());
  });
  const std::string payload = base64(binary_pattern(1, 3072));  // 4,096 characters
  const std::size_t msg_size = make_message(0, 0, payload).size();
  const auto count = static_cast<std::uint64_t>(megabytes * 1e6 / double(msg_size));

  asio::io_context io;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        rtc::ApiOptions options;
        options.ice_tcp = std::getenv("KV_BENCH_TCP") != nullptr;
        Session s(ex, stack, options);
        co_await s.start();
        co_await s.connect_as_offerer();
        s.js({{"op", "sink"}, {"count", count}});
        co_await s.expect("js", "sinking", 10s);
        const bool burst = std::getenv("KV_BENCH_BURST") != nullptr;
        constexpr std::uint64_t high = 1 << 20, low = 256 << 10;
        std::uint64_t peak_buffered = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!burst && s.dc->buffered_amount() >= high) co_await s.dc->wait_buffered_below(low);
          s.dc->send_text(make_message(i, count, payload));
          if ((i & 63) == 0) peak_buffered = std::max(peak_buffered, s.dc->buffered_amount());
        }
        auto done = co_await s.expect("js", "sink_done", 300s);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double bytes = double(done.js.at("bytes").to_number<double>());
        std::printf(
            "rtc_throughput to %-9s %llu messages of %zu bytes, %.1f MB in %.2f s: %.1f MB/s; "
            "peak buffered %.2f MiB; peak RSS%s\n",
            stack.c_str(), static_cast<unsigned long long>(count), msg_size, bytes / 1e6, secs,
            bytes / 1e6 / secs, double(peak_buffered) / (1 << 20), vm_hwm().c_str());
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          error = x.what();
        }
      });
  io.run();
  if (!error.empty()) {
    std::fprintf(stderr, "rtc_throughput: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
