#!/bin/sh
# Builds the program and bench/rtc_throughput in Release and measures the WebRTC helper's serving
# speed and memory inside a loopback-only network namespace (Chromium, node-datachannel, the
# WebSocket fallback, lib/rtc's raw rate in the same run, an honest page's latency beside hostile
# ones). Arguments go to bench.mjs: [--chunks N] [--slow-mib N] [--raw-mb N] [--only a,b].
# KV_BENCH_KEEP=1 keeps the work directory (helper logs).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kevantor-downloader rtc_throughput -j2 >/dev/null
exec unshare -n sh -c 'ip link set lo up && exec node "$0" "$@"' "$root/bench/webrtc_serve/bench.mjs" \
  "$build/src/app/kevantor-downloader" "$build/bench/rtc_throughput/rtc_throughput" "$@"
