#!/bin/bash
# Flipping through 200 24-megapixel JPEGs, as a folder and as a stored cbz of the same pages,
# at a 1920 x 1080 fit target, one step 250 ms after each full publish: the time from Navigate
# to the full publish per step, with the preload workers on and off (the peer). Prints the
# median and the 90th percentile of each, and preload on as a ratio to off.
#   bench/engine/run_flip_bench.sh [BUILD_DIR]   (default build/bench-release; PAGES, STEP_MS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
pages=${PAGES:-200}
step=${STEP_MS:-250}
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
bench_setup bench/engine/bench_engine_flip
driver=$build/bench/engine/bench_engine_flip

# shellcheck source=../thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
photo_jpegs
mkdir "$work/pages"
# Hard links: the 200 pages take the disk space of one.
for i in $(seq -w 1 "$pages"); do ln "$work/baseline.jpg" "$work/pages/p$i.jpg"; done
rm "$work/baseline.jpg" "$work/progressive.jpg"
(cd "$work/pages" && zip -q -0 "$work/book.cbz" ./*.jpg)

for src in folder cbz; do
  target=$work/pages/p$(seq -w 1 "$pages" | head -1).jpg
  [ "$src" = cbz ] && target=$work/book.cbz
  for mode in on off; do
    "$driver" "$target" "$mode" "$pages" "$step" > "$work/$src-$mode.txt"
  done
done

python3 - "$work" "$pages" <<'PY'
import statistics, sys
work, pages = sys.argv[1], sys.argv[2]
def stats(name):
    t = [float(x) for x in open(f"{work}/{name}.txt") if x.strip()]
    t.sort()
    p90 = t[min(len(t) - 1, int(round(0.9 * (len(t) - 1))))]
    return statistics.median(t), p90, sum(1 for x in t if x < 0)
print(f"{pages} pages of 24 MP, 1920x1080 fit target: Navigate to full publish (ms)")
print(f"{'source':<8} {'preload':<8} {'median':>9} {'p90':>9} {'median/off':>11} {'p90/off':>9}")
for src in ("folder", "cbz"):
    off = stats(f"{src}-off")
    for mode in ("on", "off"):
        m, p, lost = stats(f"{src}-{mode}")
        note = f"  ({lost} unpublished)" if lost else ""
        print(f"{src:<8} {mode:<8} {m:9.2f} {p:9.2f} {m / off[0]:10.3f}x {p / off[1]:8.3f}x{note}")
PY
