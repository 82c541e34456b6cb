#!/bin/sh
# Runs the benchmarks of the core supervision in one go (Release build in out/bench):
#  1. verification throughput on a 256 MiB file vs. `openssl dgst -sha256` on the same file;
#  2. capture of one million 40-byte lines through the real service vs. a pipe drained by cat.
# The second part binds 127.0.0.1:47890 and so runs in a private network namespace (tools/isolated).
set -eu
cd "$(dirname "$0")/.."
# Warnings are not errors here: this script measures, and GCC 12 at -O3 reports false null
# dereferences inside Asio's scheduler that the warning gate of the other presets would stop on.
cmake --preset bench -DNORVALE_WERROR=OFF >/dev/null
cmake --build out/bench -j2 --target verify_bench norvale-helper >/dev/null

echo "== verification: file_sha256_hex vs. openssl dgst -sha256 (256 MiB, page cache)"
out/bench/bench/verify_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=out/bench/verify_bench.json --benchmark_out_format=json
/usr/bin/python3 - <<'PY'
import json
runs = json.load(open("out/bench/verify_bench.json"))["benchmarks"]
median = {r["run_name"].split("/")[0]: r for r in runs if r.get("aggregate_name") == "median"}
ours, theirs = median["BM_FileSha256Hex"], median["BM_OpensslDgst"]
print(f"median wall time: file_sha256_hex {ours['real_time']:.0f} ms, openssl dgst {theirs['real_time']:.0f} ms, "
      f"ours/openssl = {ours['real_time'] / theirs['real_time']:.3f}")
print(f"median CPU time:  file_sha256_hex {ours['cpu_time']:.0f} ms, openssl dgst {theirs['child_cpu_ms']:.0f} ms, "
      f"ours/openssl = {ours['cpu_time'] / theirs['child_cpu_ms']:.3f}")
PY

echo "== capture: 1,000,000 lines of 40 bytes through the service vs. a pipe to cat"
tools/isolated /usr/bin/python3 bench/capture_bench.py out/bench/norvale-helper tools/sample-core/norvale-sample-core
