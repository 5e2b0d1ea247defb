#!/bin/sh
# Builds the chunk codec benchmark in Release and runs it; arguments go to the program
# ([chunk_bytes] [seconds_per_figure]).
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$root/build/bench-chunk-codec}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_chunk_codec -j2 >/dev/null
exec "$build/bench/chunk_codec/bench_chunk_codec" "$@"
