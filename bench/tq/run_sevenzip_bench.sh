#!/bin/bash
# Extraction of a 7z and a tar.xz of a 10,000-file tree through the C interface (the 7-Zip
# plug-in backend) as whole processes, against 7z x (the same 7z.so) and bsdtar -xf for the
# 7z; for the tar.xz against the same library's decoder and tar handler piped together (7z x
# cannot extract a compressed tar's tree in one step), xz -dc into tar -x, bsdtar -xf and
# tar -xJf, in the same run. A pipeline's peak memory is that of its largest process. The
# last row is ours with a $TMPDIR that does not exist, so that the decoded stream cannot
# keep its bytes and decodes again for the extraction. Prints the median time and peak memory of each and the ratio of ours to
# each peer (below 1 is faster or smaller than the peer), and the mean CPU time (user + system)
# with its ratio, which a loaded machine disturbs less than the wall time.
#   bench/tq/run_sevenzip_bench.sh [BUILD_DIR]   (default build/bench-release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench-release}
runs=${RUNS:-10}
# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
bench_setup bench/tq/bench_tq_zip_host
host=$build/bench/tq/bench_tq_zip_host  # opens every format the archiver reads

python3 "$root/bench/tq/make_files_tree.py" "$work/tree"
(cd "$work/tree" && 7z a -bd -mx=5 ../t.7z . >/dev/null && tar cJf ../t.tar.xz .)

peak() {  # command: peak resident KiB of one run
  /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1
}
median() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]['median']*1000)" "$1" "$2"; }
cpu() { python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]; print((r['user']+r['system'])*1000)" "$1" "$2"; }

o=$work/out
echo "load: $(uptime)"
printf '%-10s %-10s %10s %10s %9s %9s %10s %9s\n' archive tool median_ms peak_KiB time_x mem_x cpu_ms cpu_x
run_case() {  # label archive peer-names... (peer commands in the global array)
  local label=$1 json=$work/$1.json
  shift
  hyperfine --warmup 1 --runs "$runs" --export-json "$json" --output=null \
    --prepare "rm -rf $o && mkdir -p $o" "${cmds[@]}" >/dev/null
  local ours mem_ours cpu_ours
  ours=$(median "$json" 0)
  cpu_ours=$(cpu "$json" 0)
  rm -rf "$o" && mkdir -p "$o"
  mem_ours=$(peak "${cmds[0]}")
  printf '%-10s %-10s %10.1f %10s %9s %9s %10.1f\n' "$label" tq "$ours" "$mem_ours" "" "" "$cpu_ours"
  local i=1
  for name in "$@"; do
    local m mem c
    m=$(median "$json" $i)
    c=$(cpu "$json" $i)
    rm -rf "$o" && mkdir -p "$o"
    mem=$(peak "${cmds[$i]}")
    printf '%-10s %-10s %10.1f %10s %9s %9s %10.1f %9s\n' "$label" "$name" "$m" "$mem" \
      "$(python3 -c "print(f'{$ours/$m:.2f}x')")" "$(python3 -c "print(f'{$mem_ours/$mem:.2f}x')")" \
      "$c" "$(python3 -c "print(f'{$cpu_ours/$c:.2f}x')")"
    i=$((i + 1))
  done
}
cmds=("$host extract $work/t.7z $o" "7z x -y -bd -o$o $work/t.7z" "bsdtar -xf $work/t.7z -C $o")
run_case 7z 7z-x bsdtar-xf
cmds=("$host extract $work/t.tar.xz $o"
      "7z x -so $work/t.tar.xz | 7z x -si -ttar -y -bd -o$o"
      "xz -dc $work/t.tar.xz | tar -x -C $o"
      "bsdtar -xf $work/t.tar.xz -C $o" "tar -xJf $work/t.tar.xz -C $o"
      "TMPDIR=$work/none $host extract $work/t.tar.xz $o")
run_case tar.xz 7z-so-si xz-tar bsdtar-xf tar-xJf tq-nospool
echo "load: $(uptime)"
