#!/bin/sh
# Builds the program and the idle QUIC client in Release and runs the soak benchmark; arguments go
# to soak.py ([--duration S] [--downloaders N] [--mib M] [--idle N] [--hold S] [--interval S]
# [--work DIR]), e.g. `bench/soak/run.sh --duration 120` for a two-minute run.
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$root/build/bench-soak}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kevantor-downloader soak_idle_quic -j3 >/dev/null
exec python3 "$root/bench/soak/soak.py" "$build/src/app/kevantor-downloader" "$build/bench/soak/soak_idle_quic" "$@"
