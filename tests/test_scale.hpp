// The one time scale of the tests' own bounds. Every wall-clock bound a test waits on (an event that
// should come, a peer that should start) is written for a quiet machine and multiplied by
// `time_scale()`, so that a sanitized build or a busy machine waits longer for the same event instead
// of failing. Time limits of the program itself (an idle time-out, a stall limit) are never scaled:
// tests that assert them measure the program's part, not the machine's.
//
// The factor is KV_TEST_SCALE when that is set to a positive number; otherwise 2 in a sanitized build
// (1 in a plain one) times the machine's load per core, taken from /proc/loadavg when first asked,
// clamped to 1..4. tests/e2e/kvtest.py computes the same factor by the same rule.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace kvtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline double compute_time_scale() {
  if (const char* env = std::getenv("KV_TEST_SCALE"); env && *env) {
    char* end = nullptr;
    const double v = std::strtod(env, &end);
    if (end != env && v > 0) return v;
  }
  double load_per_core = 1.0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double one_minute = 0;
    if (std::fscanf(f, "%lf", &one_minute) == 1) {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      load_per_core = one_minute / cores;
    }
    std::fclose(f);
  }
  return (kSanitized ? 2.0 : 1.0) * std::clamp(load_per_core, 1.0, 4.0);
}

// The factor, computed once per process.
inline double time_scale() {
  static const double scale = compute_time_scale();
  return scale;
}

// `d` for a quiet plain build, scaled for this one.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration<double, std::milli>(d).count() * time_scale();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace kvtest
