#!/usr/bin/env bash
# run_fuzzer.sh <fuzz binary> <seed corpus> <work dir> <seconds> [libFuzzer options...]
# Runs one libFuzzer target for a fixed time from a fresh copy of its seed corpus (the committed
# seeds are never written to). Exits non-zero when the target crashed, leaked or failed a property;
# the input that did it is left in the work dir as crash-*, leak-* or timeout-*.
set -euo pipefail
bin=$1 seeds=$2 work=$3 seconds=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus"
cp -r "$seeds"/. "$work/corpus/"
cd "$work"
exec "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work/corpus"
