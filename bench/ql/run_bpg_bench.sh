#!/bin/bash
# BPG through PelloraThumbnail, one whole process each, for each release build given (say one
# before the decode helper and one after it): wall time and peak resident memory (the helper
# included: the kernel counts every waited child) of the 16384 x 16384 junk slice and of a real
# 2048 x 1536 picture, medians of RUNS (5) interleaved runs; then the cost per file on a small
# picture with hyperfine (20 runs each, in rounds the builds take in turn).
#   bench/ql/run_bpg_bench.sh BUILD_DIR [BUILD_DIR ...]   (release trees with bin/PelloraThumbnail)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# x265 splits a picture of several rows into wavefronts, whose picture parameter set is not the
# one BPG implies: the files are encoded without them.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec /usr/bin/x265 --no-wpp --frame-threads 1 "$@"\n' >"$work/bin/x265"
chmod +x "$work/bin/x265"
g++ -std=c++20 -O1 -I"$src" "$src/bench/ql/bpg_bench_files.cpp" "$src/tests/core/decoders/bpg_writer_testutil.cpp" \
    -o "$work/files"
PATH="$work/bin:$PATH" "$work/files" "$work"
python3 - "$work" "$@" <<'PY'
import os, resource, statistics, subprocess, sys, time
work, builds = sys.argv[1], sys.argv[2:]
runs = int(os.environ.get('RUNS', '5'))
def once(build, case):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        t0 = time.monotonic()
        rc = subprocess.call([f'{build}/bin/PelloraThumbnail', '-s', '256', f'{work}/{case}.bpg', f'{work}/out.png'],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        secs = time.monotonic() - t0
        kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        os.write(w, f'{secs} {rc} {kb}'.encode())
        os._exit(0)
    os.close(w)
    out = os.read(r, 100).decode().split()
    os.close(r)
    os.waitpid(pid, 0)
    return float(out[0]), out[1], int(out[2])
print(f"{'case':<8} {'build':<44} {'median s':>9} {'exit':>5} {'median peakMB':>14}")
for case in ('junk16k', 'real'):
    got = {b: [] for b in builds}
    for _ in range(runs):
        for b in builds:
            got[b].append(once(b, case))
    for b in builds:
        secs = statistics.median(g[0] for g in got[b])
        peak = statistics.median(g[2] for g in got[b]) / 1024
        print(f"{case:<8} {b:<44} {secs:>9.2f} {got[b][0][1]:>5} {peak:>14.0f}", flush=True)
PY
# Four rounds of 5 runs per build, the builds taking turns, so load changes fall on each alike.
for round in 1 2 3 4; do
  i=0
  for b in "$@"; do
    hyperfine -N -w 2 -r 5 --export-json "$work/hf-$i-$round.json" \
      "$b/bin/PelloraThumbnail -s 256 $work/small.bpg $work/out.png" >/dev/null
    i=$((i + 1))
  done
done
python3 - "$work" "$@" <<'PY'
import json, statistics, sys
work, builds = sys.argv[1], sys.argv[2:]
med = []
for i, b in enumerate(builds):
    times = [t for r in range(1, 5) for t in json.load(open(f'{work}/hf-{i}-{r}.json'))['results'][0]['times']]
    med.append(statistics.median(times) * 1000)
    print(f"small    {b:<44} median {med[-1]:.2f} ms over {len(times)} runs (min {min(times) * 1000:.2f})")
for i in range(1, len(builds)):
    print(f"small    ratio {builds[i]} / {builds[0]}: {med[i] / med[0]:.3f}")
PY
echo "load: $(uptime)"
