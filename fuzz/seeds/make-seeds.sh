#!/usr/bin/env bash
# Writes the seed corpora under fuzz/corpus/ with the Debian tools (ImageMagick, cjpeg,
# exiftool, apngasm, gifsicle, cwebp, img2webp, bzip2, xz, zip, iconv, python3) and, for
# layouts no tool writes, seed_writer.cpp. The output is committed; run this again only to
# change the seeds, and keep every file small (a few KB).
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
C="$SRC/fuzz/corpus"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
IM=/usr/bin/convert

targets=(imageio_jpeg imageio_png imageio_gif imageio_tiff imageio_bmp imageio_ico loader_memory jpeg_meta
         png_meta webp gainmap gainmap_fields gainmap_meta gainmap_search color_profile tq_codepage tq_span_reader tq_block_deflate
         tq_block_bzip2 tq_block_alzbzip2 tq_block_lzma tq_block_azo tq_cipher_header meta_exif meta_dump
         tq_zip_reader tq_zip_extract tq_alz_reader tq_egg_reader
         tq_sz_values tq_sevenz_header tq_sparse tq_gzip_members heif avif jxl j2k bpg bpg_decode
         tq_sz_open tq_sz_read ugoira anim thumb_disk tiff_ifd icc_tags)

# Inputs found by fuzzing (found_*) stay: every smoke run replays them.
for t in "${targets[@]}"; do mkdir -p "$C/$t"; find "${C:?}/$t" -type f ! -name 'found_*' -delete; done

# Profiles and the archiver layouts no tool writes come first: pictures embed the profiles.
g++ -std=c++20 -O1 -I"$SRC" -I"$SRC/tests/tq/codec" -I"$SRC/tests/tq/alzegg" "$SRC/fuzz/seeds/seed_writer.cpp" \
    "$SRC"/tests/tq/codec/alz_bzip2_testutil.cpp "$SRC"/tests/tq/codec/azo_testutil.cpp "$SRC"/tests/support/IccProfiles.cpp \
    "$SRC"/tests/core/decoders/bpg_writer_testutil.cpp "$SRC"/tests/tq/alzegg/alz_writer_testutil.cpp "$SRC"/tests/tq/alzegg/egg_writer_testutil.cpp \
    "$SRC"/tq/crypto/lea.cpp "$SRC"/platform/crypto/Crypto.cpp \
    "$(ls "$SRC"/tq/*/azo.cpp | head -1)" -llcms2 -lz -lbz2 -lcrypto -o "$T/seed_writer"
"$T/seed_writer" "$C"
# The decode helper's body takes the same BPG files.
cp "$C"/bpg/*.bpg "$C/bpg_decode/"

# --- pictures -------------------------------------------------------------------------
$IM -size 24x16 gradient:red-blue "$T/grad.ppm"
$IM -size 24x16 -seed 3 plasma:fractal "$T/plasma.ppm" 2>/dev/null || $IM -size 24x16 xc:orange "$T/plasma.ppm"
J=$C/imageio_jpeg
cjpeg -quality 70 "$T/grad.ppm" >"$J/baseline.jpg"
cjpeg -progressive -quality 60 "$T/plasma.ppm" >"$J/progressive.jpg"
cjpeg -grayscale -restart 1 "$T/grad.ppm" >"$J/gray_restart.jpg"
cjpeg -sample 1x1 -optimize "$T/plasma.ppm" >"$J/444_optimized.jpg"
$IM "$T/grad.ppm" -colorspace CMYK -quality 60 "$J/cmyk.jpg"
# EXIF orientation and an IFD1 thumbnail, the way cameras write them.
cjpeg -quality 50 "$T/plasma.ppm" >"$T/big.jpg"
$IM "$T/big.jpg" -resize 8x8 "$T/thumb.jpg"
cp "$T/big.jpg" "$J/exif_thumb.jpg"
exiftool -q -overwrite_original -Orientation#=6 "-ThumbnailImage<=$T/thumb.jpg" "$J/exif_thumb.jpg"
$IM "$T/grad.ppm" -profile "$C/color_profile/srgb_v4" "$J/icc.jpg" 2>/dev/null || true

P=$C/imageio_png
$IM "$T/grad.ppm" "$P/rgb8.png"
$IM "$T/plasma.ppm" -colors 8 -transparent white PNG8:"$P/palette_trns.png"
$IM "$T/grad.ppm" -colorspace Gray -depth 16 "$P/gray16.png"
$IM "$T/plasma.ppm" -alpha set -channel A -evaluate set 50% -interlace PNG "$P/rgba_interlaced.png"
# Large enough that the 48-pixel thumbnail reads only the first passes (a half and an eighth).
$IM -size 100x60 gradient:red-blue -interlace PNG PNG8:"$P/interlaced_half.png"
$IM -size 400x300 gradient:lime-navy -interlace PNG PNG24:"$P/interlaced_eighth.png"
$IM -size 24x16 xc:red "$T/f0.png"
$IM -size 24x16 gradient:lime-navy "$T/f1.png"
apngasm "$P/apng.png" "$T/f0.png" "$T/f1.png" 1 10 >/dev/null

G=$C/imageio_gif
$IM -delay 5 -size 16x12 xc:red -size 16x12 xc:blue -loop 0 "$T/anim.gif"
gifsicle -O2 "$T/anim.gif" >"$G/anim.gif"
$IM "$T/plasma.ppm" -colors 16 -interlace GIF "$G/interlaced.gif"
$IM "$T/plasma.ppm" -colors 4 -transparent white "$T/t.gif"
gifsicle --disposal background -d 0 "$T/t.gif" "$T/t.gif" >"$G/transparent_dispose.gif"

F=$C/imageio_tiff
$IM "$T/grad.ppm" -compress none "$F/rgb.tif"
$IM "$T/plasma.ppm" -compress lzw -define tiff:predictor=2 "$F/lzw_predictor.tif"
$IM "$T/grad.ppm" -colorspace Gray -compress zip "$F/gray_zip.tif"
$IM "$T/plasma.ppm" -colors 8 -type Palette -compress RLE "$F/palette_packbits.tif"
$IM "$T/grad.ppm" -define tiff:tile-geometry=16x16 -compress none "$F/tiled.tif"
$IM "$T/grad.ppm" -depth 32 -define quantum:format=floating-point -compress zip "$F/float_zip.tif"
$IM "$T/grad.ppm" "$T/plasma.ppm" -compress none "$F/two_pages.tif"
cp "$F/rgb.tif" "$F/orientation.tif"
tiffset -s 274 6 "$F/orientation.tif"

B=$C/imageio_bmp
$IM "$T/grad.ppm" BMP3:"$B/rgb24.bmp"
$IM "$T/plasma.ppm" -colors 16 -compress RLE BMP3:"$B/rle.bmp"
$IM "$T/plasma.ppm" -alpha set BMP:"$B/rgba_v5.bmp"
$IM "$T/plasma.ppm" -colors 2 -type Palette BMP3:"$B/palette.bmp"

I=$C/imageio_ico
$IM -size 16x16 -seed 5 plasma:fractal "$T/i16.png" 2>/dev/null || $IM -size 16x16 xc:teal "$T/i16.png"
$IM "$T/i16.png" "$I/one.ico"
$IM "$T/i16.png" \( "$T/i16.png" -resize 8x8 -colors 16 \) "$I/two_sizes.ico"
$IM "$T/i16.png" "$I/cursor.cur"

W=$C/webp
cwebp -quiet -q 50 "$P/rgb8.png" -o "$W/lossy.webp"
cwebp -quiet -lossless "$P/rgba_interlaced.png" -o "$W/lossless_alpha.webp"
cwebp -quiet -q 40 -alpha_q 50 "$P/rgba_interlaced.png" -o "$W/lossy_alpha.webp"
img2webp -q 30 -d 50 "$T/f0.png" -lossless "$T/f0.png" -o "$W/anim.webp" >/dev/null 2>&1 ||
  img2webp "$T/f0.png" "$T/f0.png" -o "$W/anim.webp" >/dev/null
cwebp -quiet -q 40 -metadata icc "$J/icc.jpg" -o "$W/icc.webp" 2>/dev/null || true

L=$C/loader_memory
cp "$J/baseline.jpg" "$J/exif_thumb.jpg" "$P/rgb8.png" "$P/apng.png" "$G/anim.gif" "$F/rgb.tif" \
   "$B/rgb24.bmp" "$I/one.ico" "$W/lossy.webp" "$L/"
cp "$J/exif_thumb.jpg" "$J/icc.jpg" "$J/progressive.jpg" "$C/jpeg_meta/"
$IM "$T/grad.ppm" -profile "$C/color_profile/wide_v2" "$C/png_meta/iccp.png" 2>/dev/null || true
cp "$P/apng.png" "$P/palette_trns.png" "$C/png_meta/"
cp "$P/rgb8.png" "$T/exif.png"
exiftool -q -overwrite_original -Orientation#=3 "$T/exif.png" && cp "$T/exif.png" "$C/png_meta/exif.png"

# --- display metadata: tagged files of each container, and the CR3 and HEIF idat layouts
M=$C/meta_exif
tags=(-Make=Pellcam -Model=P1 "-DateTimeOriginal=2024:05:01 10:20:30" -ISO=400 -FNumber=2.8
      -ExposureTime=1/250 -GPSLatitude=35.68 -GPSLatitudeRef=N -GPSLongitude=139.77 -GPSLongitudeRef=W)
cjpeg -quality 50 "$T/grad.ppm" >"$M/tagged.jpg"
$IM "$T/grad.ppm" "$M/tagged.png"
$IM "$T/grad.ppm" -compress none "$M/tagged.tif"
cwebp -quiet -q 30 "$M/tagged.png" -o "$M/tagged.webp"
for f in "$M"/tagged.*; do exiftool -q -overwrite_original "${tags[@]}" "$f"; done
heif-enc -q 30 "$M/tagged.jpg" -o "$M/tagged.heic" >/dev/null
avifenc -s 10 "$M/tagged.jpg" "$M/tagged.avif" >/dev/null
python3 - "$M" <<'PY'
import struct, sys
out = sys.argv[1]
def box(t, p): return struct.pack('>I', len(p) + 8) + t + p
def full(t, v, p): return box(t, bytes([v, 0, 0, 0]) + p)
def tiff(entries):
    # Little-endian block, one directory at 8 of (tag, type, count, inline value) entries.
    d = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHI4s', *e) for e in entries) + b'\0' * 4
    return b'II*\0' + struct.pack('<I', 8) + d
ifd0 = tiff([(271, 2, 4, b'Cnn\0'), (274, 3, 1, b'\x06\0\0\0')])
exif = tiff([(34855, 3, 1, b'\x90\x01\0\0'), (37385, 3, 1, b'\x19\0\0\0')])
gps = tiff([(1, 2, 2, b'S\0\0\0'), (3, 2, 2, b'E\0\0\0')])
canon = bytes.fromhex('85c0b687820f11e08111f4ce462b6a48')
ftyp = box(b'ftyp', b'crx \0\0\0\1crx isom')
moov = box(b'moov', box(b'uuid', canon + box(b'CMT1', ifd0) + box(b'CMT2', exif) + box(b'CMT4', gps)))
open(out + '/canon.cr3', 'wb').write(ftyp + moov)
payload = struct.pack('>I', 6) + b'Exif\0\0' + ifd0
iinf = full(b'iinf', 0, struct.pack('>H', 1) + full(b'infe', 2, struct.pack('>HH', 1, 0) + b'Exif\0'))
iloc = full(b'iloc', 1, bytes([0x44, 0x40]) + struct.pack('>HHHHIHII', 1, 1, 1, 0, 0, 1, 0, len(payload)))
meta = full(b'meta', 0, iinf + iloc + box(b'idat', payload))
open(out + '/idat.heic', 'wb').write(box(b'ftyp', b'heic\0\0\0\0mif1heic') + meta)
PY
D=$C/meta_dump
cp "$M/tagged.jpg" "$M/tagged.tif" "$M/canon.cr3" "$D/"
exiftool -q -overwrite_original -xmp:Rating=5 -xmp-dc:Subject+=a -xmp-dc:Subject+=b -InteropIndex=R98 \
  -UserComment="a cat$(printf '\n')Negative prompt: dog$(printf '\n')Steps: 20, Seed: 1" "$D/tagged.jpg"
$IM "$T/grad.ppm" -profile "$C/color_profile/wide_v2" -set parameters "$(printf 'fox\nSteps: 4, Seed: 2')" \
  -set prompt '{"3":{"class_type":"KSampler","inputs":{"positive":["6",0]}},"6":{"class_type":"CLIPTextEncode","inputs":{"text":"a"}}}' \
  "$D/ai.png"
cwebp -quiet -q 30 -metadata icc "$J/icc.jpg" -o "$D/icc.webp" 2>/dev/null || true

# --- gain-map JPEGs: a primary whose XMP or APP2 announces the map, an MPF index pointing
# at the map appended after it. No Debian tool writes this layout.
python3 - "$J/baseline.jpg" "$T/thumb.jpg" "$C/gainmap" "$C/gainmap_fields" <<'PY'
import struct, sys
primary, gmap, out, fields = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3], sys.argv[4]
def seg(marker, payload): return bytes([0xFF, marker]) + struct.pack('>H', len(payload) + 2) + payload
xmp_ns = b'http://ns.adobe.com/xap/1.0/\0'
def xmp(attrs):
    return (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
            b'<rdf:Description xmlns:hdrgm="http://ns.adobe.com/hdr-gain-map/1.0/" ' + attrs +
            b'/></rdf:RDF></x:xmpmeta>')
attrs = (b'hdrgm:Version="1.0" hdrgm:GainMapMin="0" hdrgm:GainMapMax="2.5" hdrgm:Gamma="1" '
         b'hdrgm:OffsetSDR="0.015625" hdrgm:OffsetHDR="0.015625" hdrgm:HDRCapacityMin="0" hdrgm:HDRCapacityMax="2.5"')
urn = b'urn:iso:std:iso:ts:21496:-1\0'
# ISO 21496-1: versions, flags (one channel, common denominator), then the fractions.
iso = struct.pack('>HHB', 0, 0, 0x08) + struct.pack('>IIII', 1, 0, 5, 2) + struct.pack('>iIiIiI', 0, 5, 1, 1, 1, 1)
def mpf(first_len, second_off, second_len):
    # Big-endian TIFF header, one IFD: version, image count, the MP entry table.
    entries = struct.pack('>IIIHH', 0x030000, first_len, 0, 0, 0) + struct.pack('>IIIHH', 0, second_len, second_off, 0, 0)
    ifd_at = 8
    table_at = ifd_at + 2 + 3 * 12 + 4
    ifd = struct.pack('>H', 3) + struct.pack('>HHI4s', 0xB000, 7, 4, b'0100') + struct.pack('>HHII', 0xB001, 4, 1, 2) \
          + struct.pack('>HHII', 0xB002, 7, len(entries), table_at) + struct.pack('>I', 0)
    return b'MPF\0' + b'MM\0*' + struct.pack('>I', ifd_at) + ifd + entries
def build(extra, map_extra):
    head = primary[:2]
    body = primary[2:]
    m = seg(0xE2, mpf(0, 0, 0))
    n = len(head) + len(extra) + len(m) + len(body)
    tiff_start = len(head) + len(extra) + 4 + 4
    gm = gmap[:2] + map_extra + gmap[2:]
    m = seg(0xE2, mpf(n, n - tiff_start, len(gm)))
    return head + extra + m + body + gm
open(out + '/ultrahdr_xmp.jpg', 'wb').write(
    build(seg(0xE1, xmp_ns + xmp(b'hdrgm:Version="1.0"')), seg(0xE1, xmp_ns + xmp(attrs))))
open(out + '/iso_binary.jpg', 'wb').write(build(seg(0xE2, urn + b'\0\0\0\0'), seg(0xE2, urn + iso)))
open(fields + '/iso', 'wb').write(b'\0' + iso)
open(fields + '/xmp_attrs', 'wb').write(b'\1' + xmp(attrs))
open(fields + '/xmp_seq', 'wb').write(b'\1' + xmp(b'hdrgm:Version="1.0"').replace(b'/></rdf',
    b'><hdrgm:GainMapMax><rdf:Seq><rdf:li>1.5</rdf:li><rdf:li>2</rdf:li><rdf:li>2.5</rdf:li></rdf:Seq>'
    b'</hdrgm:GainMapMax></rdf:Description></rdf'))
PY

# --- Apple gain maps and the ISO 21496-1 block as the colour code reads them: a map JPEG
# whose XMP gives its headroom behind an MPF index with an image count, an EXIF block with
# an Apple maker note, and single- and three-channel metadata blocks.
python3 - "$J/baseline.jpg" "$T/thumb.jpg" "$C/gainmap_meta" "$C/gainmap_search" "$C/gainmap/ultrahdr_xmp.jpg" <<'PY'
import struct, sys
primary, gmap, meta, search = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3], sys.argv[4]
def seg(marker, payload): return bytes([0xFF, marker]) + struct.pack('>H', len(payload) + 2) + payload
apple = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
         b'<rdf:Description xmlns:HDRGainMap="http://ns.apple.com/HDRGainMap/1.0/" '
         b'apdi:AuxiliaryImageType="urn:com:apple:photo:2020:aux:hdrgainmap" HDRGainMap:HDRGainMapHeadroom="2.5"/>'
         b'</rdf:RDF></x:xmpmeta>')
def mpf(first_len, second_off, second_len):
    entries = struct.pack('>IIIHH', 0x030000, first_len, 0, 0, 0) + struct.pack('>IIIHH', 0, second_len, second_off, 0, 0)
    table_at = 8 + 2 + 2 * 12 + 4
    ifd = struct.pack('>H', 2) + struct.pack('>HHII', 0xB001, 4, 1, 2) + struct.pack('>HHII', 0xB002, 7, len(entries), table_at) \
          + struct.pack('>I', 0)
    return b'MPF\0' + b'MM\0*' + struct.pack('>I', 8) + ifd + entries
gm = gmap[:2] + seg(0xE1, b'http://ns.adobe.com/xap/1.0/\0' + apple) + gmap[2:]
m = seg(0xE2, mpf(0, 0, 0))
n = 2 + len(m) + len(primary) - 2
m = seg(0xE2, mpf(n, n - 10, len(gm)))
open(search + '/apple.jpg', 'wb').write(primary[:2] + m + primary[2:] + gm)
open(search + '/ultrahdr_xmp.jpg', 'wb').write(open(sys.argv[5], 'rb').read())
open(search + '/tmap.heic', 'wb').write(struct.pack('>I', 24) + b'ftypheic\0\0\0\0mif1heic' + b'\0' * 40 + b'tmap')
def iso(flags, channels):
    b = struct.pack('>HHB', 0, 0, flags) + struct.pack('>IIII', 0, 1, 5, 2)
    for c in range(channels): b += struct.pack('>iIiIIIiIiI', 0, 1, 2 + c, 1, 1, 1, 1, 64, 1, 64)
    return b
open(meta + '/iso_single', 'wb').write(b'\0' + iso(0x40, 1))
open(meta + '/iso_multi', 'wb').write(b'\0' + iso(0x80, 3))
open(meta + '/apple_xmp', 'wb').write(b'\1' + apple)
note = b'Apple iOS\0\0\1MM' + struct.pack('>H', 2) + struct.pack('>HHII', 33, 5, 1, 40) + struct.pack('>HHII', 48, 10, 1, 48) \
       + struct.pack('>II', 1, 1) + struct.pack('>ii', 5, 1000)
exif = b'II*\0' + struct.pack('<I', 8) + struct.pack('<HHHII', 1, 0x8769, 4, 1, 26) + struct.pack('<I', 0) \
       + struct.pack('<HHHII', 1, 0x927C, 7, len(note), 44) + struct.pack('<I', 0) + note
open(meta + '/apple_exif', 'wb').write(b'\2' + exif)
PY

# --- HEIF, AVIF and JPEG XL: heif-enc, avifenc and cjxl over tiny pictures ---------------
# (HDR variants included; heif-enc 1.15 writes no colour box, so its PQ file reads as SDR)
$IM -size 24x16 gradient:red-blue -depth 16 "$T/grad16.png"
$IM -size 24x16 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel "$T/alpha.png"
H=$C/heif
$IM "$T/grad.ppm" "$T/grad.png"
heif-enc -q 40 "$T/grad.png" -o "$H/plain.heic" >/dev/null
heif-enc -q 40 "$T/alpha.png" -o "$H/alpha.heic" >/dev/null
heif-enc -q 40 -t 8 -b 10 "$T/grad16.png" -o "$H/thumb10.heic" >/dev/null
A=$C/avif
avifenc -s 10 --min 20 --max 40 "$T/alpha.png" "$A/alpha.avif" >/dev/null
avifenc -s 10 --cicp 9/16/9 -d 10 "$T/grad16.png" "$A/pq10.avif" >/dev/null
avifenc -s 10 --crop 0,0,16,8 --irot 1 "$T/alpha.png" "$A/clap_irot.avif" >/dev/null
avifenc -s 10 "$T/alpha.png" "$T/grad16.png" "$A/sequence.avif" >/dev/null
# Gain maps as tmap items: a base and a smaller grey map, turned and mirrored in the HEIF.
g++ -std=c++20 -O1 -I"$SRC" "$SRC/fuzz/seeds/tmap_seeds.cpp" "$SRC/tests/core/decoders/heif_writer_testutil.cpp" \
    -o "$T/tmap_seeds"
$IM -size 12x8 gradient:white-black -depth 8 "$T/gain.png"
heif-enc -q 40 "$T/gain.png" -o "$T/gain.heic" >/dev/null
heif-enc -A -q 40 "$T/gain.png" -o "$T/gain.avif" >/dev/null
heif-enc -q 40 "$T/grad.png" -o "$T/base.heic" >/dev/null
heif-enc -A -q 40 "$T/grad.png" -o "$T/base.avif" >/dev/null
"$T/tmap_seeds" "$T/base.heic" "$T/gain.heic" "$H/tmap_turned.heic" heic 1
"$T/tmap_seeds" "$T/base.avif" "$T/gain.avif" "$A/tmap.avif" avif 0
X=$C/jxl
cjxl -q 50 "$T/alpha.png" "$X/alpha.jxl" >/dev/null 2>&1
cjxl -d 0 --premultiply=1 --container=1 "$T/alpha.png" "$X/premultiplied_container.jxl" >/dev/null 2>&1
cjxl -x color_space=RGB_D65_202_Rel_PeQ "$T/grad16.png" "$X/pq.jxl" >/dev/null 2>&1
$IM -delay 10 -size 8x8 xc:red xc:blue "$T/anim.gif"
cjxl "$T/anim.gif" "$X/anim.jxl" >/dev/null 2>&1

# --- JPEG 2000: opj_compress, a JP2 and bare codestreams (tiles, 16-bit grey, grey + alpha) ---
K=$C/j2k
$IM -size 24x16 gradient:red-blue -depth 8 "$T/grad8.ppm"
$IM -size 24x16 gradient:white-black -alpha set -channel A -fx 'i/w' +channel -depth 8 "$T/greyalpha.png"
$IM -size 24x16 gradient:white-black -depth 16 "$T/grey16.pgm"
opj_compress -i "$T/grad8.ppm" -o "$K/plain.jp2" -n 3 -r 40 >/dev/null 2>&1
opj_compress -i "$T/grad8.ppm" -o "$K/tiles.j2k" -n 2 -t 8,8 -r 40 >/dev/null 2>&1
opj_compress -i "$T/greyalpha.png" -o "$K/greyalpha.j2k" -n 3 -r 40 >/dev/null 2>&1
opj_compress -i "$T/grey16.pgm" -o "$K/grey16.j2k" -n 3 -r 40 >/dev/null 2>&1
# Larger than the target's box: the decoder drops levels and reads only the kept levels' packets.
$IM -size 150x100 gradient:red-blue -depth 8 "$T/grad150.ppm"
opj_compress -i "$T/grad150.ppm" -o "$K/levels_first.j2k" -n 4 -p RLCP -r 300,150 -SOP -b 16,16 >/dev/null 2>&1
opj_compress -i "$T/grad150.ppm" -o "$K/positions_after_levels.jp2" -n 4 -p RPCL -r 200 >/dev/null 2>&1

# --- archiver -------------------------------------------------------------------------
N=$C/tq_codepage
names() { # page-selector flag-byte then the names, zero-separated, in the given page
  local sel=$1 flags=$2 page=$3; shift 3
  { printf "\\x$sel\\x$flags"; local first=1
    for n in "$@"; do ((first)) || printf '\0'; first=0; printf '%s' "$n" | iconv -f UTF-8 -t "$page"; done; }
}
names 00 00 CP949 "사진/여름 휴가.jpg" "문서/보고서.txt" >"$N/cp949"
names 12 20 CP932 "写真/夏休み.jpg" "ﾃｽﾄ.txt" >"$N/cp932"
names 15 00 CP1251 "Фото/лето.jpg" "Документы" >"$N/cp1251"
names 02 10 CP437 "MENÜ/Größe.txt" "ÇA.DAT" >"$N/cp437"
names 01 4f UTF-8 "Zdjęcia/żółw.png" "naïve/café.txt" >"$N/utf8_flagged"
names 13 00 CP936 "照片/春节.jpg" "文件.doc" >"$N/cp936"

S=$C/tq_span_reader
zip -q -j "$T/s.zip" "$P/rgb8.png"
{ printf '\x02\x00\x00\x20\x00\x20\x00\x40\x00'; head -c 300 "$T/s.zip"; } >"$S/two_spans"
{ printf '\x00'; head -c 200 "$T/s.zip"; } >"$S/whole"
{ printf '\x03\xf0\xff\x10\x00\x00\x00\xff\xff\x05\x00\x01\x00'; head -c 100 "$T/s.zip"; } >"$S/out_of_bounds"

size24() { python3 -c "import sys; n=int(sys.argv[1]); sys.stdout.buffer.write(bytes([n&255,(n>>8)&255,(n>>16)&255]))" "$1"; }
head -c 3000 "$SRC/README.md" >"$T/plain"
n=$(stat -c %s "$T/plain")
{ size24 "$n"; python3 -c "import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -15); d=open(sys.argv[1],'rb').read(); sys.stdout.buffer.write(c.compress(d)+c.flush())" "$T/plain"; } >"$C/tq_block_deflate/text"
{ size24 64; python3 -c "import sys,zlib; c=zlib.compressobj(1, zlib.DEFLATED, -15, 9, zlib.Z_FIXED); sys.stdout.buffer.write(c.compress(b'ab'*32)+c.flush())"; } >"$C/tq_block_deflate/fixed"
{ size24 "$n"; bzip2 -9 -c "$T/plain"; } >"$C/tq_block_bzip2/text"
{ size24 40; head -c 40 /dev/zero | bzip2 -c; } >"$C/tq_block_bzip2/zeros"
# The readers' LZMA form: four bytes the layer skips, then the five property bytes and the data.
lzma_form() { xz --format=lzma "--lzma1=$1" -c "$2" >"$T/l.lzma"; printf '\x09\x14\x05\x00'; head -c 5 "$T/l.lzma"; tail -c +14 "$T/l.lzma"; }
{ size24 "$n"; lzma_form preset=6,dict=64KiB "$T/plain"; } >"$C/tq_block_lzma/text"
{ size24 "$n"; lzma_form preset=0,lc=0,lp=2,pb=0,dict=4KiB "$T/plain"; } >"$C/tq_block_lzma/lp2"


# Entry headers: the ZipCrypto header of a zip -P entry, the AES salt and verifier of a
# 7z-written AES-256 zip entry (selector 1, strength 3), and LEA keys of 16 and 32 bytes (selector 2).
K=$C/tq_cipher_header
zip -q -j -P secret "$T/zc.zip" "$T/plain"
python3 - "$T/zc.zip" "$K/zipcrypto" <<'PY'
import struct, sys
z = open(sys.argv[1], 'rb').read()
nlen, xlen = struct.unpack('<HH', z[26:30])
crc = struct.unpack('<I', z[14:18])[0]
hdr = z[30 + nlen + xlen:30 + nlen + xlen + 12]
open(sys.argv[2], 'wb').write(bytes([0, 6]) + b'secret' + hdr + bytes([crc >> 24]) + z[30 + nlen + xlen + 12:][:40])
PY
7z a -tzip -mem=AES256 -psecret "$T/aes.zip" "$T/plain" >/dev/null
python3 - "$T/aes.zip" "$K/aes256" <<'PY'
import struct, sys
z = open(sys.argv[1], 'rb').read()
nlen, xlen = struct.unpack('<HH', z[26:30])
d = z[30 + nlen + xlen:]
open(sys.argv[2], 'wb').write(bytes([1 | (3 << 2), 6]) + b'secret' + d[:18] + d[18:58])
PY
{ printf '\x42\x06secret'; head -c 16 "$T/plain"; head -c 48 "$T/plain"; } >"$K/lea128"
{ printf '\x82\x06secret'; head -c 32 "$T/plain"; head -c 48 "$T/plain"; } >"$K/lea256"

# --- 7-Zip backend --------------------------------------------------------------------
V=$C/tq_sz_values
printf '\x82caf\xc3\xa9 \xf0\x9f\x98\x80 \xc0\x80 \xe2\x82' >"$V/utf8_bstr"
printf '\x82\x3d\xd8\x00\x00\x00\xde\x00\x00\x85\xef\x00\x00' >"$V/wide_pair"
printf '\x02' >"$V/null_bstr"
printf '\x08\x00\x00\x00\x00\x01\x00\x00\x00' >"$V/ui8_beyond_32_bits"
printf '\x01\xff\xff\xff\xff' >"$V/i4_negative"
printf '\x0b\x00\x80\x3e\xd5\xde\xb1\x9d\x01' >"$V/filetime"

H=$C/tq_sevenz_header
for i in 1 2 3; do printf 'file %s' "$i" >"$T/s$i.txt"; done
(cd "$T" && 7z a -bd -bso0 -mhc=off plain.7z s1.txt s2.txt s3.txt && 7z a -bd -bso0 packed.7z s1.txt s2.txt s3.txt)
python3 - "$T/plain.7z" "$H" <<'PY'
import struct, sys
a = open(sys.argv[1], 'rb').read()
off, size = struct.unpack('<QQ', a[12:28])
h = a[32 + off:32 + off + size]
open(sys.argv[2] + '/plain', 'wb').write(b'\0' + h)
open(sys.argv[2] + '/plain_detailed', 'wb').write(b'\2' + h)
PY
{ printf '\x01'; cat "$T/packed.7z"; } >"$H/lzma_packed"

Z=$C/tq_sparse
{ printf 'GNU.sparse.size=10000\nGNU.sparse.numblocks=2\nGNU.sparse.offset=0\nGNU.sparse.numbytes=100\nGNU.sparse.offset=5000\nGNU.sparse.numbytes=100\n\0'
  head -c 200 "$T/plain"; } >"$Z/v0_0"
{ printf 'GNU.sparse.size=10000\nGNU.sparse.numblocks=2\nGNU.sparse.map=0,100,5000,100\nGNU.sparse.name=holey\n\0'
  head -c 200 "$T/plain"; } >"$Z/v0_1"
{ printf 'GNU.sparse.major=1\nGNU.sparse.minor=0\nGNU.sparse.name=holey\nGNU.sparse.realsize=10000\n\0'
  printf '2\n0\n100\n5000\n100\n'; head -c 495 /dev/zero; head -c 200 "$T/plain"; } >"$Z/v1_0"

G=$C/tq_gzip_members
printf 'first member|' | gzip -n >"$G/one"
{ cat "$G/one"; printf 'second member' | gzip -n; } >"$G/two"
{ cat "$G/one"; printf '\x1f\x00trailing'; } >"$G/not_a_member"

O=$C/tq_sz_open
mkdir -p "$T/o" && printf 'one\n' >"$T/o/a.txt" && ln -sf a.txt "$T/o/l" && ln "$T/o/a.txt" "$T/o/h"
(cd "$T/o" && tar cf "$O/plain.tar" a.txt l h && tar czf "$O/t.tar.gz" a.txt && tar cjf "$O/t.tar.bz2" a.txt &&
  tar cJf "$O/t.tar.xz" a.txt && tar --zstd -cf "$O/t.tar.zst" a.txt && gzip -nc a.txt >"$O/a.gz" &&
  bzip2 -c a.txt >"$O/a.bz2" && 7z a -bd -bso0 "$O/s.7z" a.txt && 7z a -bd -bso0 -mhe=on -ppw "$O/enc.7z" a.txt &&
  zip -q -X "$O/z.zip" a.txt)
# A tar whose second item lies past the first MiB of decoded bytes, which are kept in a spool.
head -c 2200000 /dev/zero >"$T/o/big.bin"
for c in bzip2:bz2 xz:xz zstd:zst; do (cd "$T/o" && tar cf - big.bin a.txt | "${c%:*}" -9 >"$O/spool.tar.${c#*:}"); done
cp "$T/packed.7z" "$O/packed.7z"
# RAR 5 from rar (7.x writes nothing older): stored, compressed, solid, encrypted data and
# names, and a volume of a set; its handler decodes through the RAR codec module.
(cd "$T/o" && head -c 3000 /dev/zero | tr '\0' a >r.txt && rar a -idq -m0 "$O/stored.rar" a.txt &&
  rar a -idq -m3 "$O/m3.rar" r.txt && rar a -idq -m3 -s "$O/solid.rar" a.txt r.txt &&
  rar a -idq -m3 -ppw "$O/data_pw.rar" r.txt && rar a -idq -m3 -hppw "$O/names_pw.rar" r.txt &&
  head -c 3000 /dev/urandom >n.bin && rar a -idq -m0 -v2k "$T/v.rar" n.bin && cp "$T/v.part2.rar" "$O/v.part2.rar")
# RAR 4 (stored), which no tool here writes: a marker, the archive header, one file header.
python3 - "$O/old.rar" <<'PY'
import struct, sys, zlib
def block(kind, flags, body):
    h = struct.pack('<BHH', kind, flags, 7 + len(body)) + body
    return struct.pack('<H', zlib.crc32(h) & 0xFFFF) + h
data, name = b'old format\n', b'old.txt'
f = struct.pack('<IIBIIBBHI', len(data), len(data), 3, zlib.crc32(data), 0x5A9B0000, 20, 0x30, len(name), 0o100644) + name
out = b'Rar!\x1a\x07\x00' + block(0x73, 0, bytes(6)) + block(0x74, 0x8000, f) + data + block(0x7B, 0, b'')
open(sys.argv[1], 'wb').write(out)
PY
cp "$O"/* "$C/tq_sz_read/"

# --- ZIP reader and extraction --------------------------------------------------------
Z=$C/tq_zip_reader
mkdir -p "$T/z/d" && printf 'hello zip\n' >"$T/z/a.txt" && head -c 600 "$SRC/README.md" >"$T/z/d/r.md"
ln -sf a.txt "$T/z/l"
(cd "$T/z" && zip -q -X -y -r "$Z/plain.zip" a.txt d l && zip -q -X -0 "$Z/stored.zip" a.txt &&
  zip -q -X -P pw "$Z/zipcrypto.zip" a.txt && zip -q -X -fz "$Z/zip64.zip" a.txt &&
  zip -q -X -z "$Z/comment.zip" a.txt <<<"a comment" && cat a.txt | zip -q -X - - | cat >"$Z/descriptor.zip")
{ head -c 64 /dev/zero; cat "$Z/stored.zip"; } >"$Z/prefixed.zip"
(cd "$T/z" && 7z a -tzip -mem=AES128 -ppw "$Z/aes128.zip" a.txt >/dev/null)
X=$C/tq_zip_extract
cp "$Z/plain.zip" "$Z/zipcrypto.zip" "$X/"
python3 -c "
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
z.writestr('../up.txt', b'x'); z.writestr('a/b.txt', b'y'); z.writestr('a/b.txt', b'z')
i = zipfile.ZipInfo('lnk'); i.create_system = 3; i.external_attr = 0o120777 << 16
z.writestr(i, b'../../outside'); z.writestr('lnk/f', b'through the link'); z.close()" "$X/hostile.zip" 2>/dev/null

# --- CLIP Studio preview: a database made by sqlite3 in the chunk container ------------
L=$C/clip
rm -rf "$L" && mkdir -p "$L"
$IM -size 8x6 xc:red PNG24:"$T/p1.png" && $IM -size 4x3 xc:blue PNG24:"$T/p2.png"
sqlite3 "$T/clip.db" "PRAGMA page_size=512; CREATE TABLE CanvasPreview(MainId INTEGER PRIMARY KEY, CanvasId INTEGER,
  ImageData BLOB, ImageWidth INTEGER, ImageHeight INTEGER);
  INSERT INTO CanvasPreview VALUES(1,1,readfile('$T/p1.png'),8,6),(2,1,readfile('$T/p2.png'),4,3);"
python3 - "$T/clip.db" "$L" <<'PY'
import struct, sys
db = open(sys.argv[1], 'rb').read()
def chunk(tag, payload, claim=None):
    return tag + struct.pack('>Q', len(payload) if claim is None else claim) + payload
head = b'CSFCHUNK' + bytes(16) + chunk(b'CHNKHead', bytes(40)) + chunk(b'CHNKExta', bytes(32))
open(sys.argv[2] + '/walk.clip', 'wb').write(head + chunk(b'CHNKSQLi', db) + chunk(b'CHNKFoot', b''))
open(sys.argv[2] + '/damaged.clip', 'wb').write(b'CSFCHUNK' + bytes(16) + chunk(b'CHNKExta', bytes(32), 1 << 40) + db)
PY
# A preview column computed by the schema: refused, never evaluated.
sqlite3 "$T/generated.db" "PRAGMA page_size=512; CREATE TABLE CanvasPreview(MainId INTEGER PRIMARY KEY,
  ImageWidth INTEGER, ImageHeight INTEGER, ImageData BLOB AS (X'89504E470D0A1A0A' || zeroblob(250000000)));
  INSERT INTO CanvasPreview(MainId, ImageWidth, ImageHeight) VALUES(1,8,6);"
python3 - "$T/generated.db" "$L/generated.clip" <<'PY'
import struct, sys
db = open(sys.argv[1], 'rb').read()
chunk = lambda tag, payload: tag + struct.pack('>Q', len(payload)) + payload
open(sys.argv[2], 'wb').write(b'CSFCHUNK' + bytes(16) + chunk(b'CHNKHead', bytes(40)) + chunk(b'CHNKSQLi', db))
PY

# --- SVG: small drawings, a use chain, dash patterns, CSS, and an SVGZ ----------------
V=$C/svg
rm -rf "$V" && mkdir -p "$V"
cp "$SRC/samples/emblem.svg" "$V/emblem.svg"
cat >"$V/use_dash.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 100 50">
<style>.d{stroke-dasharray:0.001 2%}</style><defs><g id="a"><rect width="5" height="5"/></g>
<g id="b"><use xlink:href="#a"/><use href="#a" x="6"/></g></defs><use href="#b" fill="url(#a)"/>
<polyline class="d" points="0,0 100,50" stroke="red"/><path d="M0 0L1e3 5" stroke-dasharray="1,1"/>
<text x="2" y="40">Aa</text><script>if (a<b) {}</script></svg>
SVG
gzip -9 -n -c "$V/emblem.svg" >"$V/emblem.svgz"
cat >"$V/filters_text.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><filter id="f"><feTurbulence baseFrequency="0.1"
numOctaves="2"/><feMorphology radius="1 2"/><feGaussianBlur stdDeviation="1" in="SourceGraphic"/></filter>
<style>text{font:bold 12px/1.2 serif}</style><g filter="url(#f)" style="filter:url(#f)"><text font-size="2em">A</text>
<image width="4" height="4" href="data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAACAkQBADs="/></g></svg>
SVG

# --- SVG render helper: its request and the header of its reply ---------------------------
V=$C/svg_request
rm -rf "$V" && mkdir -p "$V"
printf 'pellora-svg 1 64 32 1000 8256 1\n' >"$V/request"
python3 - "$V/reply" <<'PY'
import struct, sys
head = struct.pack('<IIII dd', 0x47565350, 64, 32, 1, 128.0, 64.0).ljust(64, b'\0')
open(sys.argv[1], 'wb').write(head + bytes(64 * 32 * 4))
PY

# --- BPG decode helper: its request and the header of its reply -------------------------
V=$C/bpg_request
rm -rf "$V" && mkdir -p "$V"
printf 'pellora-bpg 1 64 48 8 1 0 0 0 0 0 2400 0 12352\n' >"$V/request"
printf 'pellora-bpg 1 8 4 10 3 3 1 1 1 1 900 300 192\n' >"$V/request_alpha"
python3 - "$V/reply" <<'PY'
import struct, sys
head = struct.pack('<IIII d', 0x47504250, 8, 4, 1, 0.25).ljust(64, b'\0')
open(sys.argv[1], 'wb').write(head + bytes(8 * 4 * 4))
PY

# --- JPEG XL decode helper: its request and the header of its reply ----------------------
V=$C/jxl_request
rm -rf "$V" && mkdir -p "$V"
printf 'pellora-jxl 1 1000 1000 4 64 32 1 5000 67108864 8224\n' >"$V/request"
python3 - "$V/reply" <<'PY'
import struct, sys
head = struct.pack('<IIII', 0x4C584A50, 64, 32, 1).ljust(32, b'\0')
open(sys.argv[1], 'wb').write(head + bytes(64 * 32 * 4))
PY

# --- camera RAW: DNG files from the RAW tests' libtiff writer -------------------------
R=$C/raw
rm -rf "$R" && mkdir -p "$R"
g++ -std=c++20 -O1 -I"$SRC" "$SRC/fuzz/seeds/dng_seeds.cpp" "$SRC/tests/core/decoders/dng_writer_unitutil.cpp" \
    -ltiff -o "$T/dng_seeds"
"$T/dng_seeds" "$R/preview.dng" 64 48 32 24 6 0 0
"$T/dng_seeds" "$R/grey_preview.dng" 64 48 64 48 1 1 0
"$T/dng_seeds" "$R/mono.dng" 48 32 16 12 8 0 1
"$T/dng_seeds" "$SRC/samples/camera.dng" 160 120 80 60 1 0 0

# --- FreeImage's formats (PSD, TGA, PCX, PNM, Radiance HDR, DDS) and QOI --------------
F=$C/freeimage
rm -rf "$F" && mkdir -p "$F"
$IM -size 12x8 gradient:red-blue -depth 8 -compress RLE "$F/rle.psd"
$IM -size 12x8 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel -depth 16 "$F/alpha16.psd"
$IM -size 12x8 gradient:red-blue -compress RLE "$F/rle.tga"
$IM -size 12x8 gradient:red-blue "$F/grad.pcx"
$IM -size 12x8 gradient:red-blue "$F/grad.ppm"
$IM -size 12x8 gradient:gray10-gray90 -compress none "$F/plain.pgm"
$IM -size 12x8 gradient:red-blue "$F/grad.hdr"
$IM -size 8x8 gradient:red-blue -define dds:compression=dxt1 "$F/dxt1.dds"
gcc -O1 "$SRC/fuzz/seeds/qoi_encode.c" -o "$T/qoi_encode"
$IM -size 12x8 gradient:red-blue -alpha set -channel A -fx 'i/w' +channel -depth 8 rgba:- |
  "$T/qoi_encode" 12 8 4 "$F/alpha.qoi"
$IM -size 12x8 gradient:red-blue -depth 8 rgb:- | "$T/qoi_encode" 12 8 3 "$F/rgb.qoi"
# Claims their data cannot hold (and a TIFF and a DNG of the same kind for their targets).
python3 "$SRC/fuzz/seeds/short_claims.py" "$F" "$C/imageio_tiff" "$R" "$T"

# --- Ugoira: frame ZIPs with and without "animation.json" ------------------------------
U=$C/ugoira
mkdir -p "$T/u/sub"
$IM -size 4x3 xc:red "$T/u/001.png" && $IM -size 5x2 xc:blue "$T/u/sub/002.png"
$IM -size 4x3 xc:green -quality 50 "$T/u/003.jpg"
printf '{"frames":[{"file":"sub/002.png","delay":60},{"file":"001.png","delay":10.6},{"file":"003.jpg"}]}' \
  >"$T/u/animation.json"
(cd "$T/u" && zip -q -X "$U/described.ugoira" animation.json 001.png sub/002.png 003.jpg)
(cd "$T/u" && zip -q -X -0 "$U/name_order.ugoira" 003.jpg 001.png)

# --- DDS: DX10 headers and numeric FourCCs no tool here writes, from the file layout -----
D=$C/dds
rm -rf "$D" && mkdir -p "$D"
python3 - "$D" <<'PY'
import struct, sys
out = sys.argv[1]
def dds(name, w, h, fourcc, payload, dxgi=0, dim=3, misc=0, flags=0x4, caps2=0, mips=1, masks=None):
    head = bytearray(128)
    head[0:4] = b"DDS "
    struct.pack_into("<7I", head, 4, 124, 0x1007, h, w, 0, 0, mips)
    struct.pack_into("<2I", head, 76, 32, flags)
    head[84:88] = fourcc if isinstance(fourcc, bytes) else struct.pack("<I", fourcc)
    if masks:
        struct.pack_into("<5I", head, 88, *masks)
    struct.pack_into("<I", head, 112, caps2)
    if fourcc == b"DX10":
        head += struct.pack("<5I", dxgi, dim, misc, 1, 0)
    open(f"{out}/{name}", "wb").write(bytes(head) + payload)
bc7 = bytes([0x40, 0xC0, 0x3F, 0xF0, 0x0F, 0xFC, 0x03, 0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88])
dds("bc7.dds", 8, 8, b"DX10", bc7 * 4, dxgi=98)
dds("bc6h.dds", 4, 4, b"DX10", bytes([0x03, 0x10, 0x20, 0x40, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), dxgi=95)
dds("bc6h_signed.dds", 4, 4, b"DX10", bytes([0x02, 0xFF, 0x20, 0x40, 0x80, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), dxgi=96)
dds("bc1_5x5.dds", 5, 5, b"DX10", bytes([0, 0xF8, 0x1F, 0, 0x1B, 0xE4, 0x1B, 0xE4]) * 4, dxgi=71)
dds("r11g11b10.dds", 2, 2, b"DX10", struct.pack("<4I", 31 << 6, 0x3C0F0F0F, 0x7BFF, 0), dxgi=26)
dds("rgba16f.dds", 2, 2, 113, struct.pack("<16H", *([0x4400, 0x3C00, 0x3800, 0x3800] * 4)))
dds("snorm.dds", 2, 1, b"DX10", bytes([0x81, 0, 0x7F, 0x7F, 0x80, 0x40, 0, 0x7F]), dxgi=31)
dds("cube.dds", 2, 2, b"DX10", bytes(range(96)), dxgi=87, misc=4, mips=1)
dds("bc4u.dds", 4, 4, b"ATI1", bytes([200, 10, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49]))
dds("masked_565.dds", 2, 2, 0, struct.pack("<4H", 0xF800, 0x07E0, 0x001F, 0xFFFF), flags=0x40,
    masks=(16, 0xF800, 0x07E0, 0x001F, 0))
PY

# --- animations: GIF, APNG, animated WebP and a Ugoira for the animation entry -------------
A=$C/anim
for i in 0 1 2; do $IM -size 6x4 xc:"rgb($((i * 100)),80,200)" "$T/a$i.png"; done
$IM -size 6x4 xc:'srgba(250,10,10,0.5)' PNG32:"$T/a3.png"
$IM -delay 5 -dispose background "$T/a0.png" "$T/a1.png" "$T/a3.png" "$A/three.gif"
apngasm "$A/three.png" "$T/a0.png" "$T/a3.png" "$T/a2.png" 1 20 >/dev/null
img2webp -lossless -d 40 "$T/a0.png" -lossy -d 11 "$T/a3.png" -o "$A/two.webp" >/dev/null
cp "$U/name_order.ugoira" "$A/frames.ugoira"
avifenc -s 10 --fps 20 "$T/a0.png" "$T/a3.png" "$A/two.avif" >/dev/null

# --- OpenEXR: written with the OpenEXR library, retiled and recompressed by its tools ------
E=$C/exr
rm -rf "$E" && mkdir -p "$E"
g++ -std=c++20 -O1 "$SRC/fuzz/seeds/exr_seeds.cpp" -I/usr/include/OpenEXR -I/usr/include/Imath -lOpenEXR -lImath \
    -o "$T/exr_seeds"
"$T/exr_seeds" "$E/zip.exr" 12 8 zip 4
"$T/exr_seeds" "$E/piz.exr" 12 8 piz
"$T/exr_seeds" "$E/rle.exr" 12 8 rle
"$T/exr_seeds" "$T/plain.exr" 12 8 none
exrmaketiled -t 4 4 "$T/plain.exr" "$E/tiled.exr" >/dev/null
exrmaketiled -z b44 -t 4 4 "$T/plain.exr" "$E/b44.exr" >/dev/null
"$T/exr_seeds" "$SRC/samples/studio.exr" 48 32 zip 4

# --- JPEG XR: JxrEncApp over small BMP, TIFF and Radiance pictures --------------------------
X=$C/jxr
rm -rf "$X" && mkdir -p "$X"
$IM -size 24x16 gradient:red-blue BMP3:"$T/x.bmp"
$IM -size 16x16 xc:'rgba(200,100,50,0.5)' -depth 8 -define tiff:alpha=unassociated "$T/xa.tif"
(printf '#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 8\n'; for i in $(seq 64); do printf '\200\200\200\203'; done) >"$T/x.hdr"
JxrEncApp -i "$T/x.bmp" -o "$X/bgr.jxr" -c 0 -q 0.9 >/dev/null
JxrEncApp -i "$T/x.bmp" -o "$X/tiled.jxr" -c 0 -U 2 2 >/dev/null
JxrEncApp -i "$T/xa.tif" -o "$X/bgra.jxr" -c 22 -a 2 >/dev/null
JxrEncApp -i "$T/x.hdr" -o "$X/rgbe.jxr" -c 16 >/dev/null
$IM -size 48x32 gradient:orange-navy BMP3:"$T/sample.bmp"
JxrEncApp -i "$T/sample.bmp" -o "$SRC/samples/dusk.jxr" -c 0 -q 0.9 >/dev/null

# --- disk thumbnail cache files: header, JPEG and a zlib alpha plane ------------------------
D=$C/thumb_disk
mkdir -p "$D"
$IM -size 8x6 gradient:teal-white -quality 75 -sampling-factor 2x2 "$T/thumb8.jpg"
python3 - "$T/thumb8.jpg" "$D" <<'PY'
import struct, sys, zlib
jpeg = open(sys.argv[1], "rb").read()
head = lambda v, k2: b"PVTH" + struct.pack("<HHQII", v, 0x8000, k2, 80, 60)
open(sys.argv[2] + "/v2", "wb").write(head(2, 0x1111) + jpeg)
alpha = zlib.compress(bytes(range(0, 240, 5)), 6)
open(sys.argv[2] + "/v3", "wb").write(head(3, 0x2222) + struct.pack("<II", len(jpeg), len(alpha)) + jpeg + alpha)
PY
# The same target probes picture heads: PNG, JPEG turned by EXIF, BMP and GIF.
$IM -size 7x5 xc:red "$D/head.png"
$IM -size 9x4 xc:blue -quality 50 "$D/head.jpg"
exiftool -q -overwrite_original -Orientation#=6 "$D/head.jpg"
$IM -size 6x3 xc:green "$D/head.bmp"
$IM -size 5x2 xc:white "$D/head.gif"

# --- module formats' headers, as the loader's probes read them: one file of each kind above --
P=$C/picture_headers
mkdir -p "$P"
find "${P:?}" -type f ! -name 'found_*' -delete
for f in heif/plain.heic avif/clap_irot.avif avif/sequence.avif jxl/alpha.jxl jxl/premultiplied_container.jxl \
         j2k/plain.jp2 j2k/tiles.j2k bpg/yuv444_alpha.bpg exr/zip.exr freeimage/rle.psd freeimage/rgb.qoi \
         freeimage/grad.ppm freeimage/plain.pgm freeimage/grad.pcx freeimage/rle.tga freeimage/grad.hdr; do
  cp "$C/$f" "$P/${f//\//_}"
done

# --- the shared TIFF directory and ICC tag-table readers: TIFF blocks of either byte order, the
# EXIF and MPF blocks out of the JPEG seeds, and the profiles ---------------------------------
F=$C/tiff_ifd
cp "$C/meta_exif/tagged.tif" "$F/tagged_le.tif"
$IM "$T/grad.ppm" -define tiff:endian=msb -compress none "$F/plain_be.tif"
python3 - "$C/jpeg_meta/exif_thumb.jpg" "$F/exif_block" "$C/gainmap/ultrahdr_xmp.jpg" "$F/mpf_block" <<'PY'
import struct, sys
def block(path, sig, code):
    d = open(path, 'rb').read()
    pos = 2
    while pos + 4 <= len(d) and d[pos] == 0xFF:
        n = struct.unpack('>H', d[pos + 2:pos + 4])[0]
        body = d[pos + 4:pos + 2 + n]
        if d[pos + 1] == code and body.startswith(sig):
            return body[len(sig):]
        pos += 2 + n
    raise SystemExit(path + ': no block')
open(sys.argv[2], 'wb').write(block(sys.argv[1], b'Exif\0\0', 0xE1))
open(sys.argv[4], 'wb').write(block(sys.argv[3], b'MPF\0', 0xE2))
PY
cp "$C"/color_profile/* "$C/icc_tags/"
# --- ISO base media boxes, as the shared box reader walks them: items, a movie, CR3, JPEG XL, JP2 --
B=$C/bmff_boxes
mkdir -p "$B"
find "${B:?}" -type f ! -name 'found_*' -delete
for f in heif/plain.heic avif/sequence.avif meta_exif/canon.cr3 jxl/premultiplied_container.jxl j2k/plain.jp2; do
  cp "$C/$f" "$B/${f//\//_}"
done

du -sh "$C"
