#!/usr/bin/env bash
# Runs both Quick Look executables over every file of a samples folder and writes a
# preview (TIFF) and a 256-point thumbnail (PNG) of each into an output folder, one line
# per file.
#   scripts/run-samples.sh BIN_DIR [SAMPLES_DIR] [OUT_DIR]
set -uo pipefail

bin=${1:?usage: run-samples.sh BIN_DIR [SAMPLES_DIR] [OUT_DIR]}
samples=${2:-samples}
out=${3:-out}
mkdir -p "$out"

size_of() { /usr/bin/identify -format '%wx%h' "$1" 2>/dev/null || echo '?'; }

status=0
for f in "$samples"/*; do
  [[ -f "$f" ]] || continue
  name=$(basename "$f")
  preview="$out/$name.preview.tiff"
  thumb="$out/$name.thumbnail.png"
  if msg=$("$bin/PelloraPreview" "$f" "$preview" 2>&1); then p="preview $(size_of "$preview")"
  else p="preview failed ($msg)"; status=1; fi
  if msg=$("$bin/PelloraThumbnail" -s 256 "$f" "$thumb" 2>&1); then t="thumbnail $(size_of "$thumb")"
  else t="thumbnail failed ($msg)"; status=1; fi
  printf '%-18s %s, %s\n' "$name" "$p" "$t"
done
exit $status
