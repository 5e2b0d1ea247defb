// rtc_throughput <chromium|ndc> [megabytes]: our side sends chunk-like messages (a ~100-byte JSON
// header and 4,096 base64 characters) over one data channel, paced on the buffered amount (send
// while under the high mark, then wait until under the low mark: those of src/webrtc's
// dc_handler), to a receiver that counts them. Prints MB/s of message bytes (MB = 10^6 bytes,
// first send to the receiver's last message), this process's peak RSS (VmHWM) and CPU time, the
// pacing waits, the UDP datagrams the namespace's kernel dropped for a full receive buffer
// (RcvbufErrors: the receiver did not read its socket in time) and the load average at the end.
// Run it inside a loopback-only network namespace (run.sh does): the drop count is then this
// run's alone.
// For comparison: KV_BENCH_BURST=1 sends back-to-back without pacing; KV_BENCH_HIGH / KV_BENCH_LOW
// (bytes) change the marks; KV_BENCH_TCP=1 also offers ICE-TCP candidates (UDP only otherwise);
// KV_BENCH_GSTLOG=1 prints every log line with a time stamp (with GST_DEBUG=sctpenc:7, say).
#include "harness.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace rtctest;

namespace {

std::string vm_hwm() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// RcvbufErrors of the namespace's UDP counters (/proc/net/snmp: a header line, then the values).
long long udp_receive_buffer_drops() {
  std::ifstream snmp("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream in(line.substr(5));
    std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
    if (names.empty()) {
      names = fields;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i)
      if (names[i] == "RcvbufErrors") return std::stoll(fields[i]);
  }
  return -1;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

std::uint64_t env_bytes(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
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
  const bool all_lines = std::getenv("KV_BENCH_GSTLOG") != nullptr;
  rtc::set_log_handler(
      [all_lines](rtc::LogLevel l, std::string_view target, std::string_view text) {
        if (l > rtc::LogLevel::error && !all_lines) return;
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::fprintf(stderr, "%.6f [%.*s] %.*s\n", t, int(target.size()), target.data(), int(text.size()),
                     text.data());
      },
      all_lines ? rtc::LogLevel::trace : rtc::LogLevel::warn);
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
        const std::uint64_t high = env_bytes("KV_BENCH_HIGH", 1 << 20);
        const std::uint64_t low = env_bytes("KV_BENCH_LOW", 256 << 10);
        std::uint64_t peak_buffered = 0, waits = 0;
        const long long drops0 = udp_receive_buffer_drops();
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!burst && s.dc->buffered_amount() > high) {
            ++waits;
            co_await s.dc->wait_buffered_below(low);
          }
          s.dc->send_text(make_message(i, count, payload));
          if ((i & 63) == 0) peak_buffered = std::max(peak_buffered, s.dc->buffered_amount());
        }
        auto done = co_await s.expect("js", "sink_done", 300s);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        const long long drops = udp_receive_buffer_drops() - drops0;
        const double bytes = double(done.js.at("bytes").to_number<double>());
        std::printf(
            "rtc_throughput to %-9s %llu messages of %zu bytes, %.1f MB in %.2f s: %.1f MB/s; "
            "peak buffered %.2f MiB; peak RSS%s; CPU %.2f s; %llu waits (%s); UDP drops %lld; "
            "load %s\n",
            stack.c_str(), static_cast<unsigned long long>(count), msg_size, bytes / 1e6, secs,
            bytes / 1e6 / secs, double(peak_buffered) / (1 << 20), vm_hwm().c_str(), cpu,
            static_cast<unsigned long long>(waits),
            burst ? "burst" : (std::to_string(high >> 10) + "/" + std::to_string(low >> 10) + " KiB").c_str(),
            drops, load_average().c_str());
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
