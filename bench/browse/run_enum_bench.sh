#!/bin/bash
# Folder enumeration as whole processes in one run: the list driver in mode 0 on 100,000
# empty image files with shuffled numeric names against `ls -v` and `find | sort -V`, and
# in mode 4 (date taken) on 10,000 JPEGs with EXIF dates against
# `exiftool -DateTimeOriginal -r`. Warm page cache; once more cold when the caches can be
# dropped (root). Prints medians and the ratios to the faster peer, then one run of the
# driver per case with its own clock around each phase.
#   bench/browse/run_enum_bench.sh [BUILD_DIR]   (default build/bench-release; RUNS, FILES, JPEGS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
runs=${RUNS:-10}
files=${FILES:-100000}
jpegs=${JPEGS:-10000}
if [ ! -x "$build/bench/browse/bench_browse_enum" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_browse_enum >/dev/null
driver=$build/bench/browse/bench_browse_enum

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/names" "$work/dated"
(cd "$work/names" && seq 1 "$files" | shuf --random-source=<(yes) | sed 's/$/.jpg/' | xargs touch)
/usr/bin/convert -size 64x48 xc:gray -quality 80 "$work/seed.jpg"
exiftool -q -overwrite_original '-DateTimeOriginal=2021:03:04 05:06:07' "$work/seed.jpg"
for i in $(seq 1 "$jpegs"); do cp "$work/seed.jpg" "$work/dated/$i.jpg"; done

bench() {  # label json commands...
  local json=$1; shift
  hyperfine --warmup 1 --runs "$runs" --export-json "$json" "$@" >/dev/null
}
report() {  # json title
  python3 - "$1" "$2" <<'PY'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
med = [statistics.median(r["times"]) for r in res]
peer = min(med[1:])
print(sys.argv[2])
print(f"{'command':<44} {'median_ms':>10} {'ratio_to_faster_peer':>22}")
for r, t in zip(res, med):
    print(f"{r['command'][:44]:<44} {t * 1000:10.1f} {t / peer:21.2f}x")
PY
}
phases() {  # tag prepare: the driver's own clock around each phase, helpers as set and none
  local tag=$1 prep=$2 args
  echo "where the time goes ($tag; ms)"
  for args in "names 0" "names 0 --helpers 0" "dated 4"; do
    [ -n "$prep" ] && bash -c "$prep"
    echo "  mode ${args#* }: $(XDG_STATE_HOME=$work/state $driver $work/${args%% *} ${args#* } --phases | tr '\n' ' ')"
  done
}
run_all() {  # tag prepare
  local tag=$1 prep=$2
  bench "$work/m0_$tag.json" ${prep:+--prepare "$prep"} \
    -n "pellora mode 0" "$driver $work/names 0" \
    -n "ls -v" "ls -v $work/names > /dev/null" \
    -n "find | sort -V" "find $work/names | sort -V > /dev/null"
  report "$work/m0_$tag.json" "mode 0, $files empty files ($tag)"
  bench "$work/m4_$tag.json" ${prep:+--prepare "$prep"} \
    -n "pellora mode 4" "$driver $work/dated 4" \
    -n "exiftool -DateTimeOriginal -r" "exiftool -q -DateTimeOriginal -r $work/dated > /dev/null"
  report "$work/m4_$tag.json" "mode 4, $jpegs dated JPEGs ($tag)"
  phases "$tag" "$prep"
}
run_all warm ""
if [ "$(id -u)" = 0 ] && sync && echo 3 > /proc/sys/vm/drop_caches 2>/dev/null; then
  run_all cold "sync; echo 3 > /proc/sys/vm/drop_caches"
else
  echo "cold run skipped: the page cache cannot be dropped here"
fi
