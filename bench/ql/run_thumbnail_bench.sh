#!/bin/bash
# Thumbnail benchmark of the Quick Look executable: PelloraThumbnail -s 256 against
# vipsthumbnail -s 256 and gdk-pixbuf-thumbnailer -s 256, each as a whole process, on a
# 24-megapixel JPEG, a 12-megapixel PNG (8 and 16 bits, plain and interlaced) and a 12-megapixel WebP, and against djpeg -scale 1/8
# on the 24-megapixel JPEG and on an 8 x 8 one; 12-megapixel HEIC (plain, grid, thumbnail item,
# 10-bit), AVIF (plain, grid, 10-bit) and JPEG XL go
# against the same two peers where they read the format (no JPEG XL pixbuf loader in Debian). Prints the median time, the peak memory and
# the ratios to the fastest peer and to the lightest peer. A 12-megapixel JP2 also goes against
# OpenJPEG's own decoder at the fourth resolution reduction.
#   bench/ql/run_thumbnail_bench.sh [RELEASE_BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
thumbnail_bench_setup "${1:-}" 15
photo 6000 4000 "$work/src24.ppm"
cjpeg -quality 90 "$work/src24.ppm" > "$work/photo.jpg"
rm "$work/src24.ppm"
photo 4240 2832 "$work/photo.png"
# The same PNG at 16 bits a sample, and both interlaced (Adam7).
/usr/bin/convert "$work/photo.png" -depth 16 -define png:bit-depth=16 "$work/photo16.png"
/usr/bin/convert "$work/photo.png" -interlace PNG "$work/photo_i.png"
/usr/bin/convert "$work/photo.png" -depth 16 -define png:bit-depth=16 -interlace PNG "$work/photo16_i.png"
cwebp -quiet -q 85 "$work/photo.png" -o "$work/photo.webp"
heif-enc -q 85 "$work/photo.png" -o "$work/photo.heic" >/dev/null
avifenc -s 8 -j all --min 20 --max 30 "$work/photo.png" "$work/photo.avif" >/dev/null
# What cameras write beside the plain single picture, and what made the HEIC figures of
# earlier runs disagree: a grid of 512 x 512 tiles (as phones write it), a 320-pixel thumbnail
# item (vipsthumbnail reads it for a small box; the HEIF decoder always decodes the primary),
# and 10-bit samples (heif-enc's default for a 16-bit PNG).
mkdir "$work/tiles"
/usr/bin/convert "$work/photo.png" -background black -extent 4608x3072 -crop 512x512 +repage +adjoin \
  "$work/tiles/t-%d.png"
i=0
for y in 01 02 03 04 05 06; do
  for x in 01 02 03 04 05 06 07 08 09; do mv "$work/tiles/t-$i.png" "$work/tiles/g-$y-$x.png"; i=$((i + 1)); done
done
heif-enc -q 85 -T "$work/tiles/g-01-01.png" --tiled-image-width 4240 --tiled-image-height 2832 \
  -o "$work/grid.heic" >/dev/null
rm -r "$work/tiles"
heif-enc -q 85 -t 320 "$work/photo.png" -o "$work/thumb.heic" >/dev/null
heif-enc -q 85 -b 10 "$work/photo16.png" -o "$work/ten.heic" >/dev/null
avifenc -s 8 -j all --min 20 --max 30 -g 4x4 "$work/photo.png" "$work/grid.avif" >/dev/null
avifenc -s 8 -j all --min 20 --max 30 -d 10 "$work/photo16.png" "$work/ten.avif" >/dev/null
cjxl -d 1 "$work/photo.png" "$work/photo.jxl" >/dev/null 2>&1
opj_compress -i "$work/photo.png" -o "$work/photo.jp2" -r 20 >/dev/null

/usr/bin/convert -seed 7 -size 8x8 plasma:fractal -quality 90 "$work/tiny.jpg"

# Peers per input: the JPEGs also run against libjpeg's own command-line decoder at 1/8,
# the floor of a JPEG thumbnail; the 8 x 8 one shows the fixed cost of a process.
declare -A peers=(
  [tiny.jpg]="djpeg"
  [photo.jpg]="djpeg vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo.png]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo16.png]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo_i.png]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo16_i.png]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo.webp]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo.heic]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo.avif]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [grid.heic]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [thumb.heic]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [ten.heic]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [grid.avif]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [ten.avif]="vipsthumbnail gdk-pixbuf-thumbnailer"
  [photo.jxl]="vipsthumbnail"
  [photo.jp2]="vipsthumbnail opj_decompress"
)
# cpu_ms is the mean user + system time of a run, which a loaded machine disturbs less.
printf '%-10s %-24s %10s %10s %12s %12s %8s %12s\n' input tool median_ms peak_MiB vs_fastest mem_vs_peers cpu_ms \
  cpu_vs_fastest
for input in ${INPUTS:-tiny.jpg photo.jpg photo.png photo16.png photo_i.png photo16_i.png photo.webp photo.heic grid.heic thumb.heic ten.heic photo.avif grid.avif ten.avif photo.jxl photo.jp2}; do
  in=$work/$input
  declare -A cmds=(
    [pellora]="$pellora -s 256 $in $work/p.png"
    [djpeg]="djpeg -scale 1/8 -outfile $work/d.ppm $in"
    [vipsthumbnail]="vipsthumbnail $in -s 256 -o $work/v.png"
    [gdk-pixbuf-thumbnailer]="gdk-pixbuf-thumbnailer -s 256 $in $work/g.png"
    [opj_decompress]="opj_decompress -quiet -r 4 -i $in -o $work/o.ppm"
  )
  read -r -a names <<< "pellora ${peers[$input]}"
  args=()
  for name in "${names[@]}"; do args+=(-n "$name" "${cmds[$name]}"); done
  # Every run writes a new file: replacing one through truncation makes ext4 flush the old
  # file's data first, which would time the file system instead of the tool.
  hyperfine -N --warmup 2 --runs "$runs" --prepare "rm -f $work/p.png $work/d.ppm $work/v.png $work/g.png $work/o.ppm" \
    --export-json "$work/$input.json" "${args[@]}" > /dev/null
  peaks=()
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    peaks+=("$(peak_kb 1 ${cmds[$name]})")
  done
  python3 - "$work/$input.json" "$input" "${names[*]}" "${peaks[@]}" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
label = sys.argv[2]
names = sys.argv[3].split()
peaks = dict(zip(names, (int(k) for k in sys.argv[4:])))
med = {r["command"]: statistics.median(r["times"]) * 1000 for r in results}
cpu = {r["command"]: (r["user"] + r["system"]) * 1000 for r in results}
fastest = min(med[n] for n in names[1:])
fastest_cpu = min(cpu[n] for n in names[1:])
lightest = min(peaks[n] for n in names[1:])
for n in names:
    print(f"{label:<10} {n:<24} {med[n]:10.1f} {peaks[n] / 1024:10.1f} {med[n] / fastest:11.2f}x {peaks[n] / lightest:11.2f}x"
          f" {cpu[n]:8.1f} {cpu[n] / fastest_cpu:11.2f}x")
if "djpeg" in names:
    print(f"{label:<10} {'pellora - djpeg':<24} {med['pellora'] - med['djpeg']:10.1f} ms fixed cost over the floor")
PY
  unset cmds
done
