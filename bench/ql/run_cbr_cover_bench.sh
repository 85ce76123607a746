#!/bin/bash
# RAR comic-book cover benchmark: PelloraThumbnail -s 256 on a 200-page RAR 5 cbr of 2 to 4
# megapixel JPEGs (made here by convert, cjpeg and rar), against the pipeline a script would
# use: the first page in natural order (unrar lb | sort -V | head -1), unrar p into a file,
# then vipsthumbnail -s 256. Whole processes, the runs of the two interleaved in the same
# loop, so a shared machine's load falls on both alike. Prints the medians, the ratio and the
# load before and after.
#   bench/ql/run_cbr_cover_bench.sh [RELEASE_BUILD_DIR]   (default build/release; RUNS=15)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
thumbnail_bench_setup "${1:-}" 15
book_pages
# rar compresses (-m3), as books are made, so the cover goes through the RAR decoder.
(cd "$work/book" && rar a -idq -m3 ../book.cbr ./*.jpg)
book=$work/book.cbr

ours="$pellora -s 256 $book $work/p.png"
peer="n=\$(unrar lb $book | sort -V | head -1); unrar p -inul $book \"\$n\" > $work/first.jpg && vipsthumbnail $work/first.jpg -s 256 -o $work/v.png"
sh -c "$ours" && sh -c "$peer"
[ "$(identify -format '%wx%h' "$work/p.png")" = "$(identify -format '%wx%h' "$work/v.png")" ] ||
  echo "note: the two thumbnails differ in size"
echo "load before: $(uptime)"
python3 - "$runs" "$ours" "$peer" <<'PY'
import statistics, subprocess, sys, time
runs, cmds = int(sys.argv[1]), sys.argv[2:]
times = [[] for _ in cmds]
for _ in range(2):  # warm-up
    for c in cmds: subprocess.run(c, shell=True, check=True)
for _ in range(runs):
    for i, c in enumerate(cmds):
        t = time.perf_counter()
        subprocess.run(c, shell=True, check=True)
        times[i].append((time.perf_counter() - t) * 1000)
med = [statistics.median(t) for t in times]
print(f"{'tool':<28} {'median_ms':>10} {'ratio':>8}")
print(f"{'PelloraThumbnail -s 256':<28} {med[0]:10.1f} {med[0] / med[1]:7.2f}x")
print(f"{'unrar lb/p + vipsthumbnail':<28} {med[1]:10.1f} {1:7.2f}x")
PY
echo "load after: $(uptime)"
