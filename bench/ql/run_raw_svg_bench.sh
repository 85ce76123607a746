#!/bin/bash
# Camera RAW and SVG thumbnails of the Quick Look executable, each as a whole process:
#  - a 24-megapixel DNG (16-bit sensor data, a 1620 x 1080 JPEG preview) through the preview
#    road (PelloraThumbnail -s 256) against vipsthumbnail -s 256 and LibRaw's simple_dcraw -e
#    (extracts the preview), and against a full development (dcraw_emu -T);
#  - an SVG of 10,000 paths into 256 against rsvg-convert -w 256 and vipsthumbnail -s 256.
# Prints the median time and the ratios to the fastest peer.
#   bench/ql/run_raw_svg_bench.sh [RELEASE_BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
thumbnail_bench_setup "${1:-}" 10
g++ -std=c++20 -O2 -I"$root" "$root/fuzz/seeds/dng_seeds.cpp" "$root/tests/core/decoders/dng_writer_unitutil.cpp" \
    -ltiff -o "$work/dng_seeds"
"$work/dng_seeds" "$work/photo.dng" 6000 4000 1620 1080 1 0 0
python3 - "$work/paths.svg" <<'PY'
import random, sys
random.seed(7)
out = ['<svg xmlns="http://www.w3.org/2000/svg" width="2000" height="1500">']
for i in range(10000):
    x, y = random.uniform(0, 2000), random.uniform(0, 1500)
    pts = " ".join(f"L{x + random.uniform(-60, 60):.1f} {y + random.uniform(-60, 60):.1f}" for _ in range(4))
    out.append(f'<path d="M{x:.1f} {y:.1f} {pts} Z" fill="#{random.randrange(1 << 24):06x}" fill-opacity="0.6"/>')
out.append('</svg>')
open(sys.argv[1], 'w').write("\n".join(out))
PY

bench_outputs="$work/p.png $work/v.png $work/r.png $work/e.thumb.jpg $work/e.dng.tiff"
printf '%-10s %-22s %13s %20s\n' input tool median ratio
cp "$work/photo.dng" "$work/e.dng"
bench photo.dng "pellora=$pellora -s 256 $work/photo.dng $work/p.png" \
  "vipsthumbnail=vipsthumbnail $work/photo.dng -s 256 -o $work/v.png" \
  "simple_dcraw-e=simple_dcraw -e $work/e.dng" \
  "full-dcraw_emu=dcraw_emu -T $work/e.dng"
bench paths.svg "pellora=$pellora -s 256 $work/paths.svg $work/p.png" \
  "rsvg-convert=rsvg-convert -w 256 $work/paths.svg -o $work/r.png" \
  "vipsthumbnail=vipsthumbnail $work/paths.svg -s 256 -o $work/v.png"
