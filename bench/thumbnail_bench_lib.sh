# shellcheck shell=bash
# Shared pieces of the thumbnail benchmark scripts; sourced, not run. They expect $work, a
# scratch folder.
# shellcheck disable=SC2154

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
