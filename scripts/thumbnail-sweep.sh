#!/usr/bin/env bash
# Thumbnails every image the installed packages ship under /usr with PelloraThumbnail and with
# gdk-pixbuf-thumbnailer (-s 256 each), and lists the files the peer reads and ours does not.
#   scripts/thumbnail-sweep.sh [BUILD_DIR] [JOBS]      (default build/release, 4 at once)
# Prints a count per extension and the differing files; the status is 1 when there are any.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
jobs=${2:-4}
ours=$build/bin/PelloraThumbnail
[ -x "$ours" ] || { echo "no $ours (build PelloraThumbnail first)"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

find /usr -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.gif' -o -iname '*.bmp' \
  -o -iname '*.ico' -o -iname '*.cur' -o -iname '*.tif' -o -iname '*.tiff' -o -iname '*.webp' -o -iname '*.svg' \
  -o -iname '*.svgz' -o -iname '*.xpm' -o -iname '*.tga' -o -iname '*.pnm' -o -iname '*.ppm' -o -iname '*.pgm' \) \
  -print0 2>/dev/null > "$work/list"

# One line per file: ours' status, the peer's status, the path.
one() {
  local f=$1 w=$2 o p
  local tmp
  tmp=$(mktemp -d "$w/x.XXXXXX")
  timeout 30 "$OURS" -s 256 "$f" "$tmp/o.png" >/dev/null 2>&1; o=$?
  [ -s "$tmp/o.png" ] || [ "$o" -ne 0 ] || o=99
  timeout 30 gdk-pixbuf-thumbnailer -s 256 "$f" "$tmp/p.png" >/dev/null 2>&1; p=$?
  [ -s "$tmp/p.png" ] || [ "$p" -ne 0 ] || p=99
  rm -rf "$tmp"
  printf '%s\t%s\t%s\n' "$o" "$p" "$f"
}
export -f one
export OURS=$ours
xargs -0 -P "$jobs" -I{} bash -c 'one "$1" "$2"' _ {} "$work" < "$work/list" > "$work/results"

python3 - "$work/results" <<'PY'
import collections, os, sys
rows = [l.rstrip("\n").split("\t", 2) for l in open(sys.argv[1]) if l.strip()]
count = collections.Counter()
bad = []
for o, p, f in rows:
    ext = os.path.splitext(f)[1].lower()
    count[(ext, "ours" if o == "0" else "ours-fail", "peer" if p == "0" else "peer-fail")] += 1
    if o != "0" and p == "0":
        bad.append((ext, o, f))
exts = sorted({k[0] for k in count})
print(f"{'ext':<7}{'files':>7}{'both':>7}{'ours only':>11}{'peer only':>11}{'neither':>9}")
for e in exts:
    g = lambda a, b: count[(e, a, b)]
    n = sum(v for k, v in count.items() if k[0] == e)
    print(f"{e:<7}{n:>7}{g('ours','peer'):>7}{g('ours','peer-fail'):>11}{g('ours-fail','peer'):>11}{g('ours-fail','peer-fail'):>9}")
for ext, o, f in sorted(bad):
    print(f"peer reads, ours answers {o}: {f}")
sys.exit(1 if bad else 0)
PY
