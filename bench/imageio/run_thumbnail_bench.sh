#!/bin/bash
# Thumbnail benchmark of the platform codec: a 24-megapixel baseline JPEG and a progressive
# one into a 256-pixel box, each as a whole process, against djpeg -scale 1/8 and
# vipsthumbnail -s 256 in the same run. Prints the median time and the peak memory of each.
#   bench/imageio/run_thumbnail_bench.sh [BUILD_DIR]   (default build/bench-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
runs=${RUNS:-20}
if [ ! -x "$build/bench/imageio/bench_imageio_thumb" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j4 bench_imageio_thumb >/dev/null
driver=$build/bench/imageio/bench_imageio_thumb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
photo_jpegs

printf '%-12s %-26s %12s %12s %10s\n' input tool median_ms peak_MiB vs_djpeg
for kind in baseline progressive; do
  in=$work/$kind.jpg
  declare -A cmds=(
    [platform_codec]="$driver $in 256"
    [djpeg_scale_1/8]="djpeg -scale 1/8 -outfile /dev/null $in"
    [vipsthumbnail_256]="vipsthumbnail $in -s 256 -o $work/v_%s.jpg"
  )
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/$kind.json" \
    -n platform_codec "${cmds[platform_codec]}" \
    -n djpeg_scale_1/8 "${cmds[djpeg_scale_1/8]}" \
    -n vipsthumbnail_256 "${cmds[vipsthumbnail_256]}" > /dev/null
  declare -A peaks=()
  for name in platform_codec djpeg_scale_1/8 vipsthumbnail_256; do
    # shellcheck disable=SC2086
    peaks[$name]=$(peak_kb 1 ${cmds[$name]})
  done
  python3 - "$work/$kind.json" "$kind" "${peaks[platform_codec]}" "${peaks[djpeg_scale_1/8]}" \
    "${peaks[vipsthumbnail_256]}" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))["results"]
kind = sys.argv[2]
peaks = dict(zip(["platform_codec", "djpeg_scale_1/8", "vipsthumbnail_256"], sys.argv[3:6]))
med = {r["command"]: statistics.median(r["times"]) * 1000 for r in data}
base = med["djpeg_scale_1/8"]
for name in ["platform_codec", "djpeg_scale_1/8", "vipsthumbnail_256"]:
    print(f"{kind:<12} {name:<26} {med[name]:12.2f} {int(peaks[name]) / 1024:12.1f} {med[name] / base:9.2f}x")
PY
  unset cmds peaks
done
