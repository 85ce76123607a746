#!/bin/bash
# Strip thumbnails and vector scoring. Thumbnails of COUNT (1,000) 12-megapixel JPEGs (hard
# links to four photos) through the engine with the disk cache empty (COLD_RUNS runs, each
# from an empty cache) and warm (RUNS runs), against gdk-pixbuf-thumbnailer -s 256 looped over
# as many processes as the engine has workers, and against reading its PNGs back from a
# freedesktop layout (thumbnails/large) with libpng on as many threads: the bare read of every
# PNG of the folder, and the lookup a freedesktop consumer makes per picture (the source's
# status, the MD5 of its URI, the PNG decoded into pixels it keeps). Our workers run at nice 10,
# so every peer also runs at nice 10 beside its run at the default priority. Prints medians of
# the elapsed and the CPU time (user + system) with the ratios to each peer and the load
# average of each block. Each cold run also times libjpeg-turbo alone on the same files (read and
# decoded at 1/8 in one process on as many threads, nothing else), the least any thumbnail
# built on that decode can cost, with its own ratio to the thumbnailer loop; after the warm block
# the table of that decode's variants (FLOOR_ROUNDS rounds). Then the int8 dot product over
# 1,000,000 vectors of 512 on each implementation beside a memcpy of the same bytes.
#   bench/browse/run_strip_bench.sh [BUILD_DIR]   (default build/bench-release; COUNT, RUNS,
#                                                  COLD_RUNS, FLOOR_ROUNDS, VECTORS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
count=${COUNT:-1000}
runs=${RUNS:-7}
cold_runs=${COLD_RUNS:-4}
floor_rounds=${FLOOR_ROUNDS:-3}
vectors=${VECTORS:-1000000}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_browse_thumbs bench_browse_dot bench_browse_jpegfloor pellora_modules >/dev/null
thumbs=$build/bench/browse/bench_browse_thumbs
floor=$build/bench/browse/bench_browse_jpegfloor
dot=$build/bench/browse/bench_browse_dot

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
photo 4000 3000 "$work/src.ppm"
for q in 80 85 90 95; do cjpeg -quality "$q" "$work/src.ppm" > "$work/photo$q.jpg"; done
rm "$work/src.ppm"
mkdir -p "$work/pics" "$work/fd/thumbnails/large"
qs=(80 85 90 95)
for ((i = 0; i < count; ++i)); do ln "$work/photo${qs[i % 4]}.jpg" "$work/pics/$(printf %05d "$i").jpg"; done
large=$work/fd/thumbnails/large

# The engine's worker count for this machine (2 below 4 cores, cores - 2 at 4 or 5, else 4).
cores=$(nproc)
if [ "$cores" -lt 4 ]; then workers=2; elif [ "$cores" -le 5 ]; then workers=$((cores - 2)); else workers=4; fi

for f in "$work"/pics/*.jpg; do
  printf '%s\n%s\n' "$f" "$large/$(printf 'file://%s' "$f" | md5sum | cut -d' ' -f1).png"
done > "$work/pairs"

results=$work/results
load() { sed 's/.*load average: //' <<<"$(uptime)"; }
# LABEL then the driver's line: records "LABEL ms cpu_ms".
record() {
  local label=$1 line=$2
  sed -n "s/.*ms=\([0-9.]*\) cpu_ms=\([0-9.]*\).*/$label \1 \2/p" <<<"$line" >> "$results"
  case $line in *" 0 failed"*) ;; *) echo "  $label: $line" ;; esac
}
# The thumbnailer loop; its CPU time is that of every process it waited for.
peer_loop() {  # LABEL NICE
  rm -f "$large"/*.png
  /usr/bin/time -f '%e %U %S' -o "$work/time.txt" nice -n "$2" \
    xargs -d '\n' -P "$workers" -n 2 gdk-pixbuf-thumbnailer -s 256 < "$work/pairs"
  read -r e u s < "$work/time.txt"
  python3 -c "print('$1', $e * 1000, ($u + $s) * 1000)" >> "$results"
}

echo "cold: $cold_runs runs, load $(load)"
cold_step() {
  case $1 in
    0) rm -rf "$work/cache"
       record cold "$(XDG_CACHE_HOME=$work/cache "$thumbs" engine "$work/pics")" ;;
    1) record floor "$(nice -n 10 "$floor" "$work/pics" "$workers" 1 ours)" ;;
    2) peer_loop peer_cold 0 ;;
    3) peer_loop peer_cold_nice10 10 ;;
  esac
}
# Each run starts one step later, so a load that rises or falls through the block is shared out.
for ((r = 0; r < cold_runs; ++r)); do
  for ((k = 0; k < 4; ++k)); do cold_step $(((r + k) % 4)); done
done
echo "warm: $runs runs, load $(load)"
for ((r = 0; r < runs; ++r)); do
  record warm "$(XDG_CACHE_HOME=$work/cache "$thumbs" engine "$work/pics")"
  record fdread "$("$thumbs" fdread "$large" "$workers")"
  record fdread_nice10 "$(nice -n 10 "$thumbs" fdread "$large" "$workers")"
  record fdlookup "$("$thumbs" fdlookup "$work/pics" "$large" "$workers")"
  record fdlookup_nice10 "$(nice -n 10 "$thumbs" fdlookup "$work/pics" "$large" "$workers")"
done
echo "decode variants: $floor_rounds rounds, load $(load)"
nice -n 10 "$floor" "$work/pics" "$workers" "$floor_rounds" > "$work/floor.txt"
echo "done, load $(load)"

python3 - "$results" "$count" "$workers" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, ms, cpu = line.split()
    rows.setdefault(label, []).append((float(ms), float(cpu)))
med = {k: (statistics.median(m for m, _ in v), statistics.median(c for _, c in v), len(v)) for k, v in rows.items()}
print(f"{sys.argv[2]} 12-megapixel JPEG thumbnails, {sys.argv[3]} workers / processes / threads; medians")
names = {
    "cold": "pellora, disk cache empty",
    "floor": "libjpeg-turbo alone: read + decode at 1/8",
    "peer_cold": "gdk-pixbuf-thumbnailer -s 256 loop",
    "peer_cold_nice10": "  the same at nice 10",
    "warm": "pellora, disk cache warm",
    "fdread": "freedesktop read, every PNG (libpng)",
    "fdread_nice10": "  the same at nice 10",
    "fdlookup": "freedesktop lookup: stat, URI MD5, PNG kept",
    "fdlookup_nice10": "  the same at nice 10",
}
short = {"floor": "libjpeg-turbo alone", "peer_cold": "thumbnailer loop", "peer_cold_nice10": "thumbnailer loop at nice 10",
         "fdread": "freedesktop read", "fdread_nice10": "freedesktop read at nice 10",
         "fdlookup": "freedesktop lookup", "fdlookup_nice10": "freedesktop lookup at nice 10"}
print(f"{'run':<46} {'n':>2} {'ms':>9} {'cpu ms':>9}")
for k in names:
    if k in med:
        print(f"{names[k]:<46} {med[k][2]:>2} {med[k][0]:9.1f} {med[k][1]:9.1f}")
print()
print(f"{'ratio (ours / peer)':<46} {'elapsed':>9} {'cpu':>9} {'target':>8}")
pairs = [("cold", p, "0.5x") for p in ("peer_cold", "peer_cold_nice10")] + [("cold", "floor", "")]
pairs += [("floor", p, "0.5x") for p in ("peer_cold", "peer_cold_nice10")]
pairs += [("warm", p, "1.0x") for p in ("fdread", "fdread_nice10", "fdlookup", "fdlookup_nice10")]
for ours, p, target in pairs:
    if ours in med and p in med:
        label = f"{ours} / {short[p]}"
        print(f"{label:<46} {med[ours][0] / med[p][0]:8.2f}x {med[ours][1] / med[p][1]:8.2f}x {target:>8}")
PY
echo
cat "$work/floor.txt"
echo
"$dot" "$vectors" 512
