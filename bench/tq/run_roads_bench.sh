#!/bin/bash
# The archiver's roads that its peers used to win, each against its peer in the same run, as
# whole processes in interleaved rounds (ROUNDS, default 5): the medians of wall time, CPU
# time (user + system) and peak memory (/usr/bin/time), and ours as a ratio to the peer's.
#   tar.xz extraction of a 10,000-file tree, one xz block (tar -cJf) and the blocks xz -T0
#     writes, against tar -xJf;
#   tar.zst creation of the 200 MiB mixed tree against tar -I zstd;
#   tar.gz creation of that tree on 4 threads (TQ_THREADS=4) against tar -I "pigz -p4";
#   extraction of a 7z of 2 GiB of zeros (300 KB, LZMA2 with 32 MiB blocks on 15 threads: the
#     layout of a small 7z that expands to gigabytes) against 7z x.
# Outputs are checked with the peers (diff against the tree, zstd -t, gzip -t, cmp). With
# BEFORE set to another benchmark tree (an older commit's), its drivers run in the same
# rounds too, as "tq-before".
#   bench/tq/run_roads_bench.sh [BUILD_DIR]   (default build/bench; ROUNDS, BEFORE)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build/bench}")
rounds=${ROUNDS:-5}
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
bench_setup bench/tq/bench_tq_zip_host bench/tq/bench_tq_create_sz
host=$build/bench/tq/bench_tq_zip_host
create=$build/bench/tq/bench_tq_create_sz
before=${BEFORE:+$(realpath -m "$BEFORE")/bench/tq}

cd "$work"
python3 "$root/bench/tq/make_files_tree.py" tree
(cd tree && tar -cJf ../one.tar.xz . && tar -cf - . | xz -T0 > ../blocks.tar.xz)
python3 "$root/bench/tq/make_mixed_tree.py" mixed
head -c 2G /dev/zero > zeros && 7z a -bd -mx=5 -mmt=on zeros.7z zeros >/dev/null && rm zeros
echo "inputs: $(xz -l one.tar.xz | tail -1 | awk '{print $2, "block"}'), $(xz -l blocks.tar.xz | tail -1 | awk '{print $2, "blocks"}') of $(du -sb tree | cut -f1) bytes; mixed tree $(du -sb mixed | cut -f1) bytes; zeros.7z $(stat -c %s zeros.7z) bytes"

# label name command: one timed run, "label name wall cpu peak_KiB" appended to runs.txt.
timed() {
  sync
  /usr/bin/time -o t.txt -f "%e %U %S %M" sh -c "$3" >/dev/null 2>err.txt || { cat err.txt; exit 1; }
  read -r wall user sys peak < t.txt
  echo "$1 $2 $wall $(python3 -c "print($user + $sys)") $peak" >> runs.txt
}
fresh() { rm -rf out && mkdir out; }

echo "load before: $(uptime)"
: > runs.txt
# The earlier drivers' rows, after ours and the peer's.
old_run() {
  [ -n "$before" ] || return 0
  rm -rf out old.tar.zst old.tar.gz && mkdir out
  timed "$1" tq-before "$2"
}
for _ in $(seq "$rounds"); do
  for a in one blocks; do
    fresh; timed "tar.xz-x-$a" tq "$host extract $a.tar.xz out"
    fresh; timed "tar.xz-x-$a" "tar-xJf" "tar -xJf $a.tar.xz -C out"
    old_run "tar.xz-x-$a" "$before/bench_tq_zip_host extract $a.tar.xz out"
  done
  rm -f *.tar.zst *.tar.gz
  timed tar.zst-c tq "$create 16 6 $work/tq.tar.zst mixed"
  timed tar.zst-c "tar-I-zstd" "tar -I zstd -cf $work/peer.tar.zst mixed"
  old_run tar.zst-c "$before/bench_tq_create_sz 16 6 $work/old.tar.zst mixed"
  timed tar.gz-c tq "TQ_THREADS=4 $create 4 6 $work/tq.tar.gz mixed"
  timed tar.gz-c "tar-I-pigz-p4" "tar -I 'pigz -p4' -cf $work/peer.tar.gz mixed"
  old_run tar.gz-c "TQ_THREADS=4 $before/bench_tq_create_sz 4 6 $work/old.tar.gz mixed"
  fresh; timed 7z-x-zeros tq "$host extract zeros.7z out"
  fresh; timed 7z-x-zeros "7z-x" "7z x -bd -y -oout zeros.7z"
  old_run 7z-x-zeros "$before/bench_tq_zip_host extract zeros.7z out"
done
echo "load after: $(uptime)"

# The results, checked by the peers.
fresh; "$host" extract one.tar.xz out && diff -r tree out && echo "tar.xz (one block): diff -r clean"
fresh; "$host" extract blocks.tar.xz out && diff -r tree out && echo "tar.xz (blocks): diff -r clean"
zstd -tq tq.tar.zst && fresh && tar -xf tq.tar.zst -I zstd -C out && diff -r mixed out/mixed && echo "tar.zst: zstd -t, tar -x and diff -r clean"
gzip -t tq.tar.gz && fresh && tar -xzf tq.tar.gz -C out && diff -r mixed out/mixed && echo "tar.gz: gzip -t, tar -x and diff -r clean"
fresh; "$host" extract zeros.7z out && head -c 2G /dev/zero | cmp - out/zeros && echo "7z: cmp against the zeros clean"
rm -rf out

python3 - runs.txt <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(lambda: collections.defaultdict(list))
order = []
for line in open(sys.argv[1]):
    label, name, wall, cpu, peak = line.split()
    if label not in order:
        order.append(label)
    r = runs[label][name]
    r.append((float(wall), float(cpu), int(peak)))
print(f"{'road':<18} {'tool':<14} {'wall_s':>7} {'cpu_s':>7} {'peak_MiB':>9} {'wall/peer':>10} {'cpu/peer':>9} {'mem/peer':>9}")
for label in order:
    names = list(runs[label])
    med = {n: [statistics.median(x[i] for x in runs[label][n]) for i in range(3)] for n in names}
    peer = names[1]
    for n in names:
        w, c, m = med[n]
        pw, pc, pm = med[peer]
        ratio = "" if n == peer else f"{w / pw:9.2f}x {c / pc:8.2f}x {m / pm:8.2f}x"
        print(f"{label:<18} {n:<14} {w:7.2f} {c:7.2f} {m / 1024:9.1f} {ratio}")
PY
