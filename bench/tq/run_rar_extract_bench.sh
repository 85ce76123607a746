#!/bin/bash
# Extraction of a solid RAR 5 through the C interface (tq_archive_extract: the 7-Zip plug-in
# with the RAR codec module) as whole processes, against unrar x and 7z x (the same 7z.so and
# module), in the same run with the runs interleaved. The archive holds a tree of half
# compressible, half random files of SIZE_MB in all (default 500). A solid RAR decodes as one
# stream, so no tool can spread it over cores; unrar and 7z get theirs anyway. Prints the
# medians, ours as a ratio to each peer and to the faster one, and the load.
#   bench/tq/run_rar_extract_bench.sh [BUILD_DIR]   (default build/bench-release; RUNS=5)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
runs=${RUNS:-5}
size_mb=${SIZE_MB:-500}
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
bench_setup bench/tq/bench_tq_zip_host
host=$build/bench/tq/bench_tq_zip_host  # opens every format the archiver reads

python3 - "$work/tree" "$size_mb" <<'PY'
import os, random, sys
w, total = sys.argv[1], int(sys.argv[2]) << 20
rnd = random.Random(5)
i = done = 0
while done < total:
    d = f"{w}/d{i // 100:03d}"
    os.makedirs(d, exist_ok=True)
    size = rnd.choice((20000, 200000, 2000000))
    body = (f"line {i} of a text " * (size // 16)).encode()[:size // 2] + os.urandom(size // 2)
    with open(f"{d}/f{i:05d}.bin", "wb") as f:
        f.write(body)
    done += len(body)
    i += 1
PY
(cd "$work/tree" && rar a -idq -r -s -m3 ../t.rar .)
o=$work/out
echo "archive: $(du -m "$work/t.rar" | cut -f1) MiB packed, $size_mb MiB unpacked, $(find "$work/tree" -type f | wc -l) files"
echo "load before: $(uptime)"
python3 - "$runs" "$o" "$host extract $work/t.rar $o" "unrar x -idq -o+ $work/t.rar $o/" \
  "7z x -y -bd -bso0 -o$o $work/t.rar" <<'PY'
import shutil, statistics, subprocess, sys, time, os
runs, out, cmds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
names = ["tq_archive_extract", "unrar x", "7z x"]
times = [[] for _ in cmds]
def once(c):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["sync"])
    t = time.perf_counter()
    subprocess.run(c, shell=True, check=True)
    return (time.perf_counter() - t) * 1000
for c in cmds: once(c)  # warm-up
for _ in range(runs):
    for i, c in enumerate(cmds): times[i].append(once(c))
med = [statistics.median(t) for t in times]
faster = min(med[1:])
print(f"{'tool':<20} {'median_ms':>10} {'vs_faster_peer':>15}")
for n, m in zip(names, med):
    print(f"{n:<20} {m:10.1f} {m / faster:14.2f}x")
print(f"ours vs unrar x {med[0] / med[1]:.2f}x, vs 7z x {med[0] / med[2]:.2f}x")
PY
echo "load after: $(uptime)"
