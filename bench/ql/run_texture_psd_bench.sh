#!/bin/bash
# DDS and Photoshop thumbnails of the Quick Look executable, each as a whole process:
#  - a 4096 x 4096 BC7 texture (DX10 header, blocks built from the block layout: no tool here
#    writes BC7) into 256 through PelloraThumbnail -s 256;
#  - a 12-megapixel PSD written by ImageMagick, the same way;
# against ImageMagick's convert -thumbnail 256x256 and vipsthumbnail -s 256 where they read
# the file. Prints the median time and the ratio to the fastest peer.
#   bench/ql/run_texture_psd_bench.sh [RELEASE_BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bench/thumbnail_bench_lib.sh
source "$root/bench/thumbnail_bench_lib.sh"
thumbnail_bench_setup "${1:-}" 10
photo 4240 2832 "$work/photo.ppm"
/usr/bin/convert "$work/photo.ppm" -depth 8 "$work/photo.psd"
python3 - "$work/texture.dds" <<'PY'
import random, struct, sys
random.seed(7)
w = h = 4096
head = bytearray(128)
head[0:4] = b"DDS "
struct.pack_into("<7I", head, 4, 124, 0x1007, h, w, 0, 0, 1)
struct.pack_into("<2I", head, 76, 32, 0x4)
head[84:88] = b"DX10"
head += struct.pack("<5I", 98, 3, 0, 1, 0)
# Mode 6 blocks (six zero bits, then a one) with random endpoints and indices.
body = bytearray(random.randbytes(16 * (w // 4) * (h // 4)))
for i in range(0, len(body), 16):
    body[i] = 0x40 | (body[i] & 0x80)
open(sys.argv[1], "wb").write(bytes(head) + bytes(body))
PY


printf '%-12s %-16s %13s %20s\n' input tool median ratio
for input in texture.dds photo.psd; do
  bench "$input" "pellora=$pellora -s 256 $work/$input $work/p.png" \
    "convert=/usr/bin/convert $work/$input -thumbnail 256x256 $work/c.png" \
    "vipsthumbnail=vipsthumbnail $work/$input -s 256 -o $work/v.png"
done
