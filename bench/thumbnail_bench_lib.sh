# shellcheck shell=bash
# Shared pieces of the thumbnail benchmark scripts; sourced, not run. They expect $work, a
# scratch folder.
# shellcheck disable=SC2154

# The start of the PelloraThumbnail scripts (they set $root): a release build of the executable
# and its modules in $build ($pellora), $runs from RUNS or the default, and $work, removed at exit.
# shellcheck disable=SC2034
thumbnail_bench_setup() {  # BUILD_DIR|'' DEFAULT_RUNS
  build=${1:-$root/build/release}
  runs=${RUNS:-$2}
  if [ ! -x "$build/bin/PelloraThumbnail" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_TESTS=OFF >/dev/null
  fi
  ninja -C "$build" -j4 PelloraThumbnail pellora_modules >/dev/null
  pellora=$build/bin/PelloraThumbnail
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# Photo-like content: a fractal landscape with fine noise, so entropy decoding costs what it
# costs on camera pictures. The seed comes before the plasma it seeds.
photo() {  # WIDTH HEIGHT OUT
  /usr/bin/convert -seed 7 -size 750x500 plasma:fractal -resize "$1x$2"\! -attenuate 0.25 +noise Gaussian \
    -depth 8 "$3"
}

# The 24-megapixel photo as $work/baseline.jpg and $work/progressive.jpg.
photo_jpegs() {
  photo 6000 4000 "$work/src.ppm"
  cjpeg -quality 90 "$work/src.ppm" > "$work/baseline.jpg"
  cjpeg -quality 90 -progressive "$work/src.ppm" > "$work/progressive.jpg"
  rm "$work/src.ppm"
}

# A comic book's 200 pages, $work/book/p1.jpg to p200.jpg, 2 to 4 megapixel JPEGs of four
# sizes in turn: p10.jpg comes before p2.jpg in byte order, the cover is p1.jpg.
book_pages() {
  local sizes=(1800x1200 2000x1500 2400x1600 2300x1700) i n
  mkdir "$work/book"
  for i in 0 1 2 3; do
    photo "${sizes[$i]%x*}" "${sizes[$i]#*x}" "$work/src$i.ppm"
    cjpeg -quality 90 "$work/src$i.ppm" > "$work/src$i.jpg"
    rm "$work/src$i.ppm"
  done
  for n in $(seq 1 200); do cp "$work/src$((n % 4)).jpg" "$work/book/p$n.jpg"; done
}

peak_kb() {  # RUNS COMMAND...: the peak resident set of the command, the least of RUNS runs
  local runs=$1 best='' kb i
  shift
  for ((i = 0; i < runs; ++i)); do
    /usr/bin/time -f '%M' "$@" 2> "$work/time.txt" > /dev/null || true
    kb=$(tail -1 "$work/time.txt")
    if [ -z "$best" ] || [ "$kb" -lt "$best" ]; then best=$kb; fi
  done
  echo "$best"
}

# Runs the commands with hyperfine and prints each one's median and its ratio to the fastest
# peer (the first NAME=COMMAND is ours; peers named full-* are shown against ours instead).
# A peer that cannot read the input here is left out with a note.
bench() {  # LABEL NAME=COMMAND ...   (files named in $bench_outputs are removed before each run)
  local label=$1
  shift
  local args=() names=() prepare=()
  # A tool that replaces its output by truncation makes ext4 flush the old file first, which
  # would time the file system instead of the tool.
  [[ -n ${bench_outputs:-} ]] && prepare=(--prepare "rm -f $bench_outputs")
  for spec in "$@"; do
    if ! ${spec#*=} >/dev/null 2>&1; then echo "$label: ${spec%%=*} cannot read it, left out"; continue; fi
    names+=("${spec%%=*}")
    args+=(-n "${spec%%=*}" "${spec#*=}")
  done
  hyperfine -N --warmup 1 --runs "$runs" "${prepare[@]}" --export-json "$work/$label.json" "${args[@]}" >/dev/null
  python3 - "$work/$label.json" "$label" "${names[*]}" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
label, names = sys.argv[2], sys.argv[3].split()
med = {r["command"]: statistics.median(r["times"]) * 1000 for r in results}
cpu = {r["command"]: (r["user"] + r["system"]) * 1000 for r in results}  # mean user + system
peers = [n for n in names[1:] if not n.startswith("full-")]
fastest = min(med[n] for n in peers) if peers else None
fastest_cpu = min(cpu[n] for n in peers) if peers else None
for n in names:
    ratio = f"{med[n] / fastest:8.2f}x fastest peer" if fastest else "(no peer reads it)"
    cpu_ratio = f" {cpu[n] / fastest_cpu:6.2f}x" if fastest_cpu else ""
    print(f"{label:<12} {n:<22} {med[n]:10.1f} ms {ratio}  cpu {cpu[n]:8.1f} ms{cpu_ratio}"
          + (f" {med['pellora'] / med[n]:8.3f}x of it" if n.startswith("full-") else ""))
PY
}
