#!/bin/bash
# Strip thumbnails and vector scoring, one run each. Thumbnails of COUNT (1,000) 12-megapixel
# JPEGs (hard links to four photos) through the engine with the disk cache empty and warm,
# against gdk-pixbuf-thumbnailer -s 256 looped over as many processes as the engine has
# workers, and against reading its PNGs back from a freedesktop layout (thumbnails/large) with
# libpng on as many threads. Then the int8 dot product over 1,000,000 vectors of 512 on each
# implementation beside a memcpy of the same bytes. Prints the tables with ratios to the peer.
#   bench/browse/run_strip_bench.sh [BUILD_DIR]   (default build/bench-release; COUNT, VECTORS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
count=${COUNT:-1000}
vectors=${VECTORS:-1000000}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_browse_thumbs bench_browse_dot pellora_modules >/dev/null
thumbs=$build/bench/browse/bench_browse_thumbs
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

# The engine's worker count for this machine (2 below 4 cores, cores - 2 at 4 or 5, else 4).
cores=$(nproc)
if [ "$cores" -lt 4 ]; then workers=2; elif [ "$cores" -le 5 ]; then workers=$((cores - 2)); else workers=4; fi

ms_of() { sed -n 's/.* \([0-9.]*\) ms$/\1/p' <<<"$1"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

cold_out=$(XDG_CACHE_HOME=$work/cache "$thumbs" engine "$work/pics")
warm_out=$(XDG_CACHE_HOME=$work/cache "$thumbs" engine "$work/pics")
for f in "$work"/pics/*.jpg; do
  printf '%s\n%s\n' "$f" "$work/fd/thumbnails/large/$(printf 'file://%s' "$f" | md5sum | cut -d' ' -f1).png"
done > "$work/pairs"
t0=$(now_ms)
xargs -d '\n' -P "$workers" -n 2 gdk-pixbuf-thumbnailer -s 256 < "$work/pairs"
peer_cold=$(($(now_ms) - t0))
fd_out=$("$thumbs" fdread "$work/fd/thumbnails/large" "$workers")

python3 - "$count" "$workers" "$(ms_of "$cold_out")" "$(ms_of "$warm_out")" "$peer_cold" "$(ms_of "$fd_out")" \
  "$cold_out" "$warm_out" "$fd_out" <<'PY'
import sys
count, workers, cold, warm, peer_cold, fd = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:7])
print(f"{count} 12-megapixel JPEG thumbnails, {workers} workers / processes / threads")
print(f"{'run':<44} {'ms':>9} {'ratio to peer':>14} {'target':>8}")
print(f"{'pellora, disk cache empty (requests to last)':<44} {cold:9.1f} {cold / peer_cold:13.2f}x {'0.5x':>8}")
print(f"{'gdk-pixbuf-thumbnailer -s 256 (peer)':<44} {peer_cold:9.1f} {1.0:13.2f}x")
print(f"{'pellora, disk cache warm (requests to last)':<44} {warm:9.1f} {warm / fd:13.2f}x {'1.0x':>8}")
print(f"{'freedesktop thumbnails/large read, libpng':<44} {fd:9.1f} {1.0:13.2f}x")
for line in sys.argv[7:]:
    print("  driver:", line)
PY
echo
"$dot" "$vectors" 512
