#!/usr/bin/env bash
# Runs the libFuzzer targets of a PELLORA_FUZZ build tree for a bounded time, in parallel,
# and prints one line per target; the status is 1 when any target found something.
#
#   fuzz/run.sh [--smoke] BUILD_DIR [TARGET...]      (no TARGET: every target of the tree)
#
# FUZZ_SECONDS  time per target (default 60)         FUZZ_JOBS  targets at once (default: cores)
# FUZZ_NICE     nice value of the runs (default 10)  FUZZ_TIMEOUT  seconds one input may take (25)
# FUZZ_RSS_MB   memory limit per target (2048)
# FUZZ_VALUE_PROFILE  1: comparison operands count as coverage too (finds checked fields
#               deep in a header, but grows the corpus and slows the run); 0 (default) edges only
#
# New inputs go to BUILD_DIR/fuzz/runs/<target>/new, findings (crash-*, leak-*, timeout-*,
# oom-*) and the log beside it; the committed seeds under fuzz/corpus/ are only read.
# --smoke keeps each run in BUILD_DIR/fuzz/smoke/<target> and is what ctest calls.
set -euo pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_JOBS=${FUZZ_JOBS:-$(nproc)}
FUZZ_NICE=${FUZZ_NICE:-10}
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-25}
FUZZ_RSS_MB=${FUZZ_RSS_MB:-2048}
FUZZ_VALUE_PROFILE=${FUZZ_VALUE_PROFILE:-0}
export FUZZ_SECONDS FUZZ_NICE FUZZ_TIMEOUT FUZZ_RSS_MB FUZZ_VALUE_PROFILE
# Findings are reported with file and line when the symbolizer of the compiler is there.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" && -x /usr/bin/llvm-symbolizer-14 ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

mode=runs
if [[ "${1:-}" == "--smoke" ]]; then mode=smoke; shift; fi
if [[ "${1:-}" == "--one" ]]; then
  # Internal: one target, called by the parallel loop below.
  mode=$2; build=$3; name=$4; dict=$5
  work="$build/fuzz/$mode/$name"
  rm -rf "$work"
  mkdir -p "$work/new"
  args=(-max_total_time="$FUZZ_SECONDS" -timeout="$FUZZ_TIMEOUT" -rss_limit_mb="$FUZZ_RSS_MB"
        -use_value_profile="$FUZZ_VALUE_PROFILE" -print_final_stats=1 -artifact_prefix="$work/")
  if [[ "$dict" != "-" ]]; then args+=(-dict="$dict"); fi
  # The smoke run under ctest replays the committed corpus once, found_* inputs included: it
  # shows the target builds and its seeds and regressions pass, and it answers the same on every
  # run. Mutating belongs to the long runs, whose findings are not a verdict on one submission.
  if [[ "$mode" == smoke ]]; then args+=(-runs=0); fi
  status=0
  # ASan's leak check stays on: a leak on hostile input is a finding too. A decoder module
  # carries its own copy of the engine bound to the host's, which ASan takes for an ODR clash.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:detect_odr_violation=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    nice -n "$FUZZ_NICE" "$build/bin/fuzz_$name" "${args[@]}" "$work/new" "$SRC/fuzz/corpus/$name" \
    >"$work/log" 2>&1 || status=$?
  stat() { sed -n "s/^stat::$1: *//p" "$work/log" | tail -1; }
  execs=$(stat number_of_executed_units); rate=$(stat average_exec_per_sec); rss=$(stat peak_rss_mb)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2 || true)
  added=$(find "$work/new" -type f | wc -l)
  findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
             -o -name 'oom-*' \) -printf '%f ' | sed 's/ $//')
  if [[ -z "$findings" && $status -ne 0 ]]; then findings="exit status $status (see $work/log)"; fi
  printf '%-24s %10s execs %7s/s  cov %6s ft %6s  +%s corpus  rss %sMB  findings: %s\n' \
    "$name" "${execs:-0}" "${rate:-0}" "${cov:-?}" "${ft:-?}" "$added" "${rss:-?}" "${findings:-none}" \
    >"$work/summary"
  [[ -z "$findings" ]]
  exit
fi

build=$(cd "${1:?usage: fuzz/run.sh [--smoke] BUILD_DIR [TARGET...]}" && pwd)
shift
list="$build/fuzz-targets.txt"
[[ -f "$list" ]] || { echo "fuzz: $list missing; configure with -DPELLORA_FUZZ=ON" >&2; exit 2; }

declare -A dicts=()
all=()
while read -r name dict; do
  [[ -n "$name" ]] || continue
  dicts[$name]=$dict
  all+=("$name")
done <"$list"
targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all[@]}"); fi
for t in "${targets[@]}"; do
  [[ -n "${dicts[$t]:-}" ]] || { echo "fuzz: no target named $t" >&2; exit 2; }
done

status=0
for t in "${targets[@]}"; do printf '%s\0%s\0' "$t" "${dicts[$t]}"; done |
  xargs -0 -n 2 -P "$FUZZ_JOBS" bash "$0" --one "$mode" "$build" || status=$?
for t in "${targets[@]}"; do
  cat "$build/fuzz/$mode/$t/summary" 2>/dev/null || echo "$t: no summary (see $build/fuzz/$mode/$t/log)"
done
if ((status != 0)); then echo "fuzz: findings above; inputs and logs under $build/fuzz/$mode/" >&2; fi
exit $((status != 0))
