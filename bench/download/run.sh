#!/bin/sh
# Builds the program and bench/chunk_fetch in Release and runs the download benchmarks; arguments
# go to bench.py ([--large] [--central-mib N] [--memory-mib N] [--runs N] [--work DIR]
# [--load-only]). Needs node (with tests/interop's packages for the js seed), curl and GNU time.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$root/build/bench-download}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kevantor-downloader chunk_fetch -j2 >/dev/null
exec python3 "$root/bench/download/bench.py" "$build/src/app/kevantor-downloader" \
  --chunk-fetch "$build/bench/chunk_fetch/chunk_fetch" "$@"
