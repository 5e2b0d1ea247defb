#!/bin/sh
# Builds the data-channel throughput benchmark in Release and runs it inside a loopback-only network
# namespace, against Chromium and against node-datachannel. Argument: megabytes to send (default 80).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target rtc_throughput -j2 >/dev/null
bin="$build/bench/rtc_throughput/rtc_throughput"
for peer in chromium ndc; do
  unshare -n sh -c 'ip link set lo up && exec "$0" "$1" "$2"' "$bin" "$peer" "${1:-80}"
done
