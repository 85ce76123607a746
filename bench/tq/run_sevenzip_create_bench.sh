#!/bin/bash
# 7z and tar.zst creation of a 200 MiB mixed tree of 10,000 files on every thread, each tool
# as a whole process in the same run: a small C host over tq_create against 7z a -mx=5
# -mmt=on (the same plug-in), tar --zstd and tar | zstd -T0 -3. Prints the median time and
# the archive size of each, and both as ratios to the peer (the fastest one for tar.zst).
# With ROUNDS set, the three tar.zst commands also run in that many interleaved rounds, so that
# on a shared machine each round sees about the same load (medians of wall and CPU time).
#   bench/tq/run_sevenzip_create_bench.sh [BUILD_DIR]   (default build/bench-release; RUNS, ROUNDS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build/bench-release}")
runs=${RUNS:-3}
rounds=${ROUNDS:-0}
# shellcheck source=bench/tq/create_bench_lib.sh
source "$root/bench/tq/create_bench_lib.sh"
create_bench_setup bench_tq_create_sz
host=$build/bench/tq/bench_tq_create_sz
hyperfine --warmup 1 --runs "$runs" --export-json "$work/7z.json" \
  --prepare "rm -f $work/tq.7z $work/peer.7z" \
  -n tq_create_7z "$host 2 5 $work/tq.7z tree" \
  -n "7z_a_-mx=5_-mmt=on" "7z a -mx=5 -mmt=on $work/peer.7z tree > /dev/null" > /dev/null
hyperfine --warmup 1 --runs "$runs" --export-json "$work/zst.json" \
  --prepare "rm -f $work/tq.tar.zst $work/a.tar.zst $work/b.tar.zst" \
  -n tq_create_tar.zst "$host 16 6 $work/tq.tar.zst tree" \
  -n tar_--zstd "tar --zstd -cf $work/a.tar.zst tree" \
  -n "tar|zstd_-T0_-3" "tar -cf - tree | zstd -q -f -T0 -3 -o $work/b.tar.zst" > /dev/null
rm -f "$work"/*.7z "$work"/*.tar.zst
"$host" 2 5 "$work/tq.7z" tree
7z a -mx=5 -mmt=on "$work/peer.7z" tree > /dev/null
"$host" 16 6 "$work/tq.tar.zst" tree
tar --zstd -cf "$work/a.tar.zst" tree
tar -cf - tree | zstd -q -f -T0 -3 -o "$work/b.tar.zst"
7z t "$work/tq.7z" > /dev/null
zstd -tq "$work/tq.tar.zst"
python3 - "$work" "$size" <<'PY'
import json, os, statistics, sys
work, size = sys.argv[1], int(sys.argv[2])
print(f"input {size / 2**20:.0f} MiB in 10,000 files")
print(f"{'tool':<22} {'median_s':>9} {'out_MiB':>9} {'time/peer':>10} {'size/peer':>10}")
for name, outs in (("7z", ["tq.7z", "peer.7z"]), ("zst", ["tq.tar.zst", "a.tar.zst", "b.tar.zst"])):
    res = json.load(open(os.path.join(work, name + ".json")))["results"]
    med = [statistics.median(r["times"]) for r in res]
    sizes = [os.path.getsize(os.path.join(work, o)) for o in outs]
    peer = min(range(1, len(res)), key=lambda k: med[k])
    for r, t, o in zip(res, med, sizes):
        print(f"{r['command']:<22} {t:9.3f} {o / 2**20:9.2f} {t / med[peer]:9.2f}x {o / sizes[peer]:9.3f}x")
PY

[ "$rounds" -gt 0 ] || exit 0
TIMEFORMAT='%R %U %S'
# Each command starts once the outputs before it are on disk: the peers leave theirs to the
# kernel's writeback, which would otherwise slow whatever runs next (and its own sync most).
for _ in $(seq "$rounds"); do
  rm -f "$work"/*.tar.zst
  sync
  echo "tq_create_tar.zst $( { time "$host" 16 6 "$work/tq.tar.zst" tree; } 2>&1 )"
  sync
  echo "tar_--zstd $( { time tar --zstd -cf "$work/a.tar.zst" tree; } 2>&1 )"
  sync
  echo "tar|zstd_-T0_-3 $( { time sh -c "tar -cf - tree | zstd -q -f -T0 -3 -o $work/b.tar.zst"; } 2>&1 )"
done > "$work/rounds.txt"
python3 - "$work/rounds.txt" "$rounds" <<'PY'
import collections, statistics, sys
wall, cpu = collections.defaultdict(list), collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, real, user, system = line.split()
    wall[name].append(float(real))
    cpu[name].append(float(user) + float(system))
peer = "tar|zstd_-T0_-3"
pw, pc = statistics.median(wall[peer]), statistics.median(cpu[peer])
print(f"{sys.argv[2]} interleaved rounds, medians")
print(f"{'tool':<22} {'wall_s':>7} {'wall/pipe':>10} {'cpu_s':>7} {'cpu/pipe':>9}")
for name in wall:
    w, c = statistics.median(wall[name]), statistics.median(cpu[name])
    print(f"{name:<22} {w:7.3f} {w / pw:9.2f}x {c:7.2f} {c / pc:8.2f}x")
PY
