#!/bin/bash
# Every frame of a 200-frame 1024 x 768 GIF and animated WebP: the animation entry resident
# and streamed (every frame fetched), gdk-pixbuf's animation iterator, and ImageMagick's
# `convert x -coalesce null:`, in the same run. Prints frames per second, peak memory and the
# ratio of each to the fastest peer. Then the backward jump of a stream, from the last frame
# to frame 190, of the GIF and of the same frames as an APNG (apngasm), against the GIF's.
#   bench/anim/run_anim_bench.sh [BUILD_DIR]   (default build/bench, as `make bench` builds it)
# RUNS=n runs every tool n times, in turn, and reports the median of each (default 1);
# STREAM_MB sets the budget of the streamed runs (default 64), JUMP_MB that of the backward
# jump (default 16, where the GIF streams too; at 64 it is held resident); KEEP_INPUTS=DIR keeps the
# inputs made, INPUTS=DIR takes them from there instead of making them again.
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
jump_mb=${JUMP_MB:-16}
runs=${RUNS:-1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
frames=200
if [ -n "${INPUTS:-}" ] && [ -f "$INPUTS/anim.gif" ] && [ -f "$INPUTS/anim.webp" ] && [ -f "$INPUTS/anim.png" ]; then
  # Inputs made by an earlier run (kept with KEEP_INPUTS=DIR), for runs to compare.
  cp "$INPUTS/anim.gif" "$INPUTS/anim.webp" "$INPUTS/anim.png" "$work/"
else
  # A plasma background with a moving disc: every frame differs, as in a real animation.
  /usr/bin/convert -size 1024x768 -seed 7 plasma:fractal "$work/bg.png"
  for i in $(seq 0 $((frames - 1))); do
    x=$((40 + i * 4)); y=$((200 + (i * 7) % 300))
    /usr/bin/convert "$work/bg.png" -fill "rgb($((i % 256)),90,200)" -draw "circle $x,$y $((x + 60)),$y" \
      "$work/f$(printf %03d "$i").png"
  done
  /usr/bin/convert -delay 4 "$work"/f*.png -layers OptimizePlus "$work/anim.gif"
  img2webp -lossy -q 70 -d 40 "$work"/f*.png -o "$work/anim.webp" >/dev/null 2>&1
  apngasm "$work/anim.png" "$work"/f*.png 1 25 -z0 >/dev/null
  if [ -n "${KEEP_INPUTS:-}" ]; then
    mkdir -p "$KEEP_INPUTS" && cp "$work/anim.gif" "$work/anim.webp" "$work/anim.png" "$KEEP_INPUTS/"
  fi
fi

# Wall time (s) and peak RSS (KiB) of a command, from GNU time, then the milliseconds the
# program timed itself ("ms=" on its output; the wall time for a program that prints none).
measure() {
  local out
  out=$( { /usr/bin/time -f 'TIME %e %M' "$@"; } 2>&1)
  local t kb ms
  read -r t kb < <(sed -n 's/^TIME //p' <<<"$out" | tail -1)
  ms=$(sed -n 's/.*ms=\([0-9.]*\).*/\1/p' <<<"$out" | tail -1)
  echo "$t $kb ${ms:-$(awk -v t="$t" 'BEGIN { print t * 1000 }')}"
}
# The median of the numbers on stdin.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load: $(uptime | sed 's/.*load average: //'), runs: $runs"
# fps: from the wall time of the whole process (GNU time, 0.01 s steps); fps_self: from the
# program's own clock (file read included), finer for short runs.
printf '%-6s %-22s %8s %9s %10s %9s %10s\n' input tool fps peak_MiB vs_fastest_peer fps_self vs_fastest_peer
for kind in gif webp; do
  in=$work/anim.$kind
  declare -A res=() times=() peaks=() selfs=()
  for _ in $(seq "$runs"); do
    for tool in pellora_resident "pellora_stream_${stream_mb}MiB" gdk_pixbuf_iter convert_coalesce; do
      case $tool in
        pellora_resident) r=$(measure "$ours" "$in" resident) ;;
        pellora_stream_*) r=$(measure "$ours" "$in" stream "$stream_mb") ;;
        gdk_pixbuf_iter) r=$(measure "$pixbuf" "$in" "$frames") ;;
        convert_coalesce) r=$(measure /usr/bin/convert "$in" -coalesce null:) ;;
      esac
      read -r t kb ms <<<"$r"
      times[$tool]+="$t "
      peaks[$tool]+="$kb "
      selfs[$tool]+="$ms "
    done
  done
  for tool in "${!times[@]}"; do
    res[$tool]="$(for v in times peaks selfs; do declare -n a=$v; tr ' ' '\n' <<<"${a[$tool]}" | grep . | median; done | xargs)"
  done
  best=0 bestSelf=0
  for peer in gdk_pixbuf_iter convert_coalesce; do
    read -r t kb ms <<<"${res[$peer]}"
    best=$(awk -v a="$best" -v t="$t" -v n=$frames 'BEGIN { b = n / t; print (b > a) ? b : a }')
    bestSelf=$(awk -v a="$bestSelf" -v t="$ms" -v n=$frames 'BEGIN { b = n * 1000 / t; print (b > a) ? b : a }')
  done
  for tool in pellora_resident "pellora_stream_${stream_mb}MiB" gdk_pixbuf_iter convert_coalesce; do
    read -r t kb ms <<<"${res[$tool]}"
    awk -v k="$kind" -v tool="$tool" -v t="$t" -v kb="$kb" -v ms="$ms" -v n=$frames -v best="$best" -v bs="$bestSelf" \
      'BEGIN { fps = n / t; f2 = n * 1000 / ms;
               printf "%-6s %-22s %8.1f %9.1f %9.2fx %9.1f %9.2fx\n", k, tool, fps, kb / 1024, fps / best, f2, f2 / bs }'
  done
  unset res times peaks selfs
done

# The backward jump of a stream: played to the last frame, then frame 190 asked for. A
# producer with snapshots resumes at the nearest one; one without decodes from frame 0.
to=$((frames - 10))
printf '\n%-6s %-22s %9s %12s\n' input tool jump_ms vs_gif
declare -A jumps=()
for _ in $(seq "$runs"); do
  for kind in gif png; do
    jumps[$kind]+="$("$ours" "$work/anim.$kind" jump "$jump_mb" "$to" | sed -n 's/.*jump_ms=\([0-9.]*\).*/\1/p') "
  done
done
gifJump=$(tr ' ' '\n' <<<"${jumps[gif]}" | grep . | median)
for kind in gif png; do
  j=$(tr ' ' '\n' <<<"${jumps[$kind]}" | grep . | median)
  awk -v k="$kind" -v tool="pellora_stream_${jump_mb}MiB" -v j="$j" -v g="$gifJump" \
    'BEGIN { printf "%-6s %-22s %9.1f %11.2fx\n", k, tool, j, j / g }'
done
