#!/bin/bash
# gzip of one 200 MiB mixed file (text, program code, already-compressed data) at level 6:
# tq::gzip_compress_file against pigz -6 with the same thread count and gzip -6, each as a
# whole process in the same run. Prints the median time and the output size of each, and
# both as ratios to pigz.
#   bench/tq/run_gzip_bench.sh [BUILD_DIR]   (default build/bench-release; THREADS, RUNS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
runs=${RUNS:-5}
threads=${THREADS:-$(nproc)}
if [ ! -x "$build/bench/tq/bench_tq_gzip" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_tq_gzip >/dev/null
driver=$build/bench/tq/bench_tq_gzip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# About 80 MiB of text, 70 MiB of program code and 50 MiB that is already compressed
# (head ends each pipe early on purpose).
set +o pipefail
(
  find /usr/include /usr/share/common-licenses -type f -name '*' -size -2M -print0 2>/dev/null |
    sort -z | xargs -0 cat 2>/dev/null | head -c $((80 << 20))
  find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -print0 | sort -z |
    xargs -0 cat 2>/dev/null | head -c $((70 << 20))
  head -c $((50 << 20)) /dev/urandom | gzip -1
) | head -c $((200 << 20)) > "$work/mixed"
set -o pipefail
size=$(stat -c %s "$work/mixed")

hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n tq_gzip "$driver $work/mixed $work/tq.gz 6 $threads" \
  -n "pigz_-6_-p$threads" "pigz -6 -p $threads -c $work/mixed > $work/pigz.gz" \
  -n gzip_-6 "gzip -6 -c $work/mixed > $work/gzip.gz" > /dev/null
gzip -t "$work/tq.gz"
python3 - "$work/times.json" "$size" "$threads" "$(stat -c %s "$work/tq.gz")" \
  "$(stat -c %s "$work/pigz.gz")" "$(stat -c %s "$work/gzip.gz")" <<'PY'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
size, threads = int(sys.argv[2]), sys.argv[3]
out = dict(zip(["tq_gzip", "pigz", "gzip"], map(int, sys.argv[4:7])))
med = [statistics.median(r["times"]) for r in res]
names = ["tq_gzip", "pigz", "gzip"]
print(f"input {size / 2**20:.0f} MiB, {threads} threads")
print(f"{'tool':<22} {'median_s':>9} {'MiB/s':>8} {'out_MiB':>9} {'time/pigz':>10} {'size/pigz':>10}")
for n, cmd, t in zip(names, [r["command"] for r in res], med):
    print(f"{cmd:<22} {t:9.3f} {size / 2**20 / t:8.1f} {out[n] / 2**20:9.2f} {t / med[1]:9.2f}x {out[n] / out['pigz']:9.3f}x")
PY
