#!/bin/bash
# Comic-book cover benchmark: PelloraThumbnail -s 256 on a 200-page cbz of 2 to 4 megapixel
# JPEGs, against the pipeline a script would use: the first page by name
# (unzip -Z1 | sort -V | head -1), unzip -p into a file, then vipsthumbnail -s 256 or
# gdk-pixbuf-thumbnailer -s 256. Each as whole processes in the same run. Prints the median
# time, the peak memory and the ratios to the faster pipeline.
#   bench/arc/run_cover_bench.sh [RELEASE_BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
thumbnail_bench_setup "${1:-}" 15
book_pages
(cd "$work/book" && zip -q -0 ../book.cbz ./*.jpg)
book=$work/book.cbz

first="n=\$(unzip -Z1 $book | sort -V | head -1); unzip -p $book \"\$n\" > $work/first.jpg"
declare -A cmds=(
  [pellora]="$pellora -s 256 $book $work/p.png"
  [unzip+vipsthumbnail]="sh -c '$first && vipsthumbnail $work/first.jpg -s 256 -o $work/v.png'"
  [unzip+gdk-pixbuf]="sh -c '$first && gdk-pixbuf-thumbnailer -s 256 $work/first.jpg $work/g.png'"
)
names=(pellora unzip+vipsthumbnail unzip+gdk-pixbuf)
args=()
for name in "${names[@]}"; do args+=(-n "$name" "${cmds[$name]}"); done
hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/cover.json" "${args[@]}" > /dev/null
peaks=()
for name in "${names[@]}"; do
  peaks+=("$(peak_kb 1 sh -c "${cmds[$name]}")")
done
printf '%-22s %10s %10s %12s %12s\n' tool median_ms peak_MiB vs_fastest mem_vs_peers
python3 - "$work/cover.json" "${names[*]}" "${peaks[@]}" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
names = sys.argv[2].split()
peaks = dict(zip(names, (int(k) for k in sys.argv[3:])))
med = {r["command"]: statistics.median(r["times"]) * 1000 for r in results}
fastest = min(med[n] for n in names[1:])
lightest = min(peaks[n] for n in names[1:])
for n in names:
    print(f"{n:<22} {med[n]:10.1f} {peaks[n] / 1024:10.1f} {med[n] / fastest:11.2f}x {peaks[n] / lightest:11.2f}x")
PY
