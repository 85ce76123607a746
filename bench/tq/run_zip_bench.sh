#!/bin/bash
# ZIP listing, extraction and reading through the C interface as whole processes, against
# unzip, zipinfo, bsdtar and 7z in the same run. Prints the median of each and its ratio to
# the fastest peer (below 1 is faster than the peer).
#   bench/tq/run_zip_bench.sh [BUILD_DIR]   (default build/bench-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
runs=${RUNS:-10}
if [ ! -x "$build/bench/tq/bench_tq_zip_host" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_tq_zip_host >/dev/null
host=$build/bench/tq/bench_tq_zip_host

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import os, sys, zipfile, random
w = sys.argv[1]
for n in (10000, 100000):
    with zipfile.ZipFile(f"{w}/list{n}.zip", "w") as z:
        for i in range(n):
            z.writestr(f"d{i // 1000:03d}/file{i:06d}.txt", b"")
rnd = random.Random(7)
with zipfile.ZipFile(f"{w}/small.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(10000):
        z.writestr(f"s{i // 500:02d}/f{i:05d}.txt", (f"line {i} " * rnd.randint(20, 200)).encode())
with zipfile.ZipFile(f"{w}/large.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for i in range(8):
        z.writestr(f"large{i}.bin", os.urandom(4 << 20) + b"pellora " * (4 << 20))
with zipfile.ZipFile(f"{w}/one.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.writestr("big.bin", os.urandom(50 << 20) + b"pellora " * ((50 << 20) // 8))
PY

median() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]['median']*1000)" "$1" "$2"; }
table() {  # label json n_peers names...
  local label=$1 json=$2; shift 2
  local best=""
  local i=1
  for name in "$@"; do
    local m; m=$(median "$json" $i)
    if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $m < $best else 1)"; then best=$m; fi
    i=$((i + 1))
  done
  local ours; ours=$(median "$json" 0)
  printf '%-22s %-14s %10.1f %8s\n' "$label" tq "$ours" "$(python3 -c "print(f'{$ours/$best:.2f}x')")"
  i=1
  for name in "$@"; do
    printf '%-22s %-14s %10.1f\n' "$label" "$name" "$(median "$json" $i)"
    i=$((i + 1))
  done
}

printf '%-22s %-14s %10s %8s\n' case tool median_ms vs_best
for n in 10000 100000; do
  z=$work/list$n.zip
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$work/l$n.json" --output=null \
    "$host list $z" "unzip -Z1 $z" "zipinfo $z" "bsdtar -tf $z" >/dev/null
  table "list $n" "$work/l$n.json" unzip-Z1 zipinfo bsdtar-tf
done
for kind in small large; do
  z=$work/$kind.zip
  o=$work/out
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/x$kind.json" --output=null \
    --prepare "rm -rf $o && mkdir -p $o" \
    "$host extract $z $o" "bsdtar -xf $z -C $o" "unzip -q -o $z -d $o" "7z x -y -bd -o$o $z" >/dev/null
  table "extract $kind" "$work/x$kind.json" bsdtar-xf unzip-q 7z-x
done
z=$work/one.zip
hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/r.json" --output=null \
  "$host read $z 0" "unzip -p $z" >/dev/null
table "read 100 MiB entry" "$work/r.json" unzip-p
