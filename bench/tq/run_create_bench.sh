#!/bin/bash
# ZIP creation of a 200 MiB mixed tree of 10,000 files (text, program code, already
# compressed data) at level 6 on every thread: tq_create against 7z a -tzip -mx=5 -mmt=on and
# zip -6, each as a whole process in the same run. Prints the median time and the archive
# size of each, and both as ratios to the fastest peer.
#   bench/tq/run_create_bench.sh [BUILD_DIR]   (default build/bench-release; RUNS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
runs=${RUNS:-3}
# shellcheck source=bench/tq/create_bench_lib.sh
source "$root/bench/tq/create_bench_lib.sh"
create_bench_setup bench_tq_create
driver=$build/bench/tq/bench_tq_create
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  --prepare "rm -f $work/tq.zip $work/7z.zip $work/zip.zip" \
  -n tq_create "$driver $work/tq.zip tree" \
  -n "7z_-mx=5_-mmt=on" "7z a -tzip -mx=5 -mmt=on $work/7z.zip tree > /dev/null" \
  -n zip_-6 "zip -6 -qr $work/zip.zip tree" > /dev/null
"$driver" "$work/tq.zip" tree
7z a -tzip -mx=5 -mmt=on "$work/7z.zip" tree > /dev/null
zip -6 -qr "$work/zip.zip" tree
unzip -tq "$work/tq.zip" > /dev/null
python3 - "$work/times.json" "$size" "$(stat -c %s "$work/tq.zip")" "$(stat -c %s "$work/7z.zip")" \
  "$(stat -c %s "$work/zip.zip")" <<'PY'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[2])
outs = list(map(int, sys.argv[3:6]))
med = [statistics.median(r["times"]) for r in res]
fast = min(range(1, 3), key=lambda k: med[k])
print(f"input {size / 2**20:.0f} MiB in 10,000 files; fastest peer: {res[fast]['command']}")
print(f"{'tool':<20} {'median_s':>9} {'out_MiB':>9} {'time/peer':>10} {'size/peer':>10}")
for r, t, o in zip(res, med, outs):
    print(f"{r['command']:<20} {t:9.3f} {o / 2**20:9.2f} {t / med[fast]:9.2f}x {o / outs[fast]:9.3f}x")
PY
