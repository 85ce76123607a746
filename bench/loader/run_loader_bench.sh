#!/bin/bash
# Thumbnail loads of a 24-megapixel baseline JPEG and a progressive one into a 256-pixel box,
# each as a whole process: the image loader (thumbnail mode), the platform codec's thumbnail,
# djpeg -scale 1/8 and vipsthumbnail -s 256, in the same run. Prints the median time, the
# peak memory and the ratio to djpeg of each.
#   bench/loader/run_loader_bench.sh [BUILD_DIR]   (default build/bench, as `make bench` builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
runs=${RUNS:-20}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_loader_thumb bench_imageio_thumb >/dev/null
loader=$build/bench/loader/bench_loader_thumb
codec=$build/bench/imageio/bench_imageio_thumb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
photo_jpegs

names=(image_loader platform_codec djpeg_scale_1/8 vipsthumbnail_256)
printf '%-12s %-20s %10s %10s %9s\n' input tool median_ms peak_MiB vs_djpeg
for kind in baseline progressive; do
  in=$work/$kind.jpg
  declare -A cmds=(
    [image_loader]="$loader $in 256"
    [platform_codec]="$codec $in 256"
    [djpeg_scale_1/8]="djpeg -scale 1/8 -outfile /dev/null $in"
    [vipsthumbnail_256]="vipsthumbnail $in -s 256 -o $work/v_%s.jpg"
  )
  args=()
  for name in "${names[@]}"; do args+=(-n "$name" "${cmds[$name]}"); done
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/$kind.json" "${args[@]}" > /dev/null
  peaks=()
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    peaks+=("$(peak_kb 3 ${cmds[$name]})")  # the best of three
  done
  python3 - "$work/$kind.json" "$kind" "${peaks[@]}" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))["results"]
kind = sys.argv[2]
names = ["image_loader", "platform_codec", "djpeg_scale_1/8", "vipsthumbnail_256"]
peaks = dict(zip(names, sys.argv[3:7]))
med = {r["command"]: statistics.median(r["times"]) * 1000 for r in data}
base = med["djpeg_scale_1/8"]
for name in names:
    print(f"{kind:<12} {name:<20} {med[name]:10.2f} {int(peaks[name]) / 1024:10.1f} {med[name] / base:8.2f}x")
PY
  unset cmds
done
