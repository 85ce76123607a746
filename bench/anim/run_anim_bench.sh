#!/bin/bash
# Every frame of a 200-frame 1024 x 768 GIF and animated WebP: the animation entry resident
# and streamed (every frame fetched), gdk-pixbuf's animation iterator, and ImageMagick's
# `convert x -coalesce null:`, in the same run. Prints frames per second, peak memory and the
# ratio of each to the fastest peer.
#   bench/anim/run_anim_bench.sh [BUILD_DIR]   (default build/bench, as `make bench` builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_anim_decode bench_anim_pixbuf >/dev/null
ours=$build/bench/anim/bench_anim_decode
pixbuf=$build/bench/anim/bench_anim_pixbuf
stream_mb=${STREAM_MB:-64}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=200
# A plasma background with a moving disc: every frame differs, as in a real animation.
/usr/bin/convert -size 1024x768 -seed 7 plasma:fractal "$work/bg.png"
for i in $(seq 0 $((frames - 1))); do
  x=$((40 + i * 4)); y=$((200 + (i * 7) % 300))
  /usr/bin/convert "$work/bg.png" -fill "rgb($((i % 256)),90,200)" -draw "circle $x,$y $((x + 60)),$y" \
    "$work/f$(printf %03d "$i").png"
done
/usr/bin/convert -delay 4 "$work"/f*.png -layers OptimizePlus "$work/anim.gif"
img2webp -lossy -q 70 -d 40 "$work"/f*.png -o "$work/anim.webp" >/dev/null 2>&1

# Wall time (s) and peak RSS (KiB) of a command, from GNU time.
measure() { /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1; }

printf '%-6s %-22s %8s %9s %10s\n' input tool fps peak_MiB vs_fastest_peer
for kind in gif webp; do
  in=$work/anim.$kind
  declare -A res=()
  res[pellora_resident]=$(measure "$ours" "$in" resident)
  res[pellora_stream_${stream_mb}MiB]=$(measure "$ours" "$in" stream "$stream_mb")
  res[gdk_pixbuf_iter]=$(measure "$pixbuf" "$in" "$frames")
  res[convert_coalesce]=$(measure /usr/bin/convert "$in" -coalesce null:)
  best=0
  for peer in gdk_pixbuf_iter convert_coalesce; do
    fps=$(awk -v t="${res[$peer]% *}" -v n=$frames 'BEGIN { printf "%.2f", n / t }')
    best=$(awk -v a="$best" -v b="$fps" 'BEGIN { print (b > a) ? b : a }')
  done
  for tool in pellora_resident "pellora_stream_${stream_mb}MiB" gdk_pixbuf_iter convert_coalesce; do
    t=${res[$tool]% *}; kb=${res[$tool]#* }
    awk -v k="$kind" -v tool="$tool" -v t="$t" -v kb="$kb" -v n=$frames -v best="$best" \
      'BEGIN { fps = n / t; printf "%-6s %-22s %8.1f %9.1f %9.2fx\n", k, tool, fps, kb / 1024, fps / best }'
  done
  unset res
done
