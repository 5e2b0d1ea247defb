#!/bin/sh
# Builds the program in Release and runs the download benchmarks; arguments go to bench.py
# ([--central-mib N] [--memory-mib N] [--runs N] [--work DIR]). Needs node, curl and GNU time.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$root/build/bench-download}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kevantor-downloader -j4 >/dev/null
exec python3 "$root/bench/download/bench.py" "$build/src/app/kevantor-downloader" "$@"
