# shellcheck shell=bash
# The start of the benchmark scripts that run drivers of a release benchmark tree; sourced, not
# run. Expects $root and $build.
# shellcheck disable=SC2034,SC2154

# Builds the drivers, given by their paths below the tree (bench/tq/bench_tq_zip_host), in
# $build, configuring it on first use, and makes $work, a scratch folder removed at exit.
bench_setup() {  # DRIVER...
  local driver
  for driver in "$@"; do
    if [ ! -x "$build/$driver" ]; then
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
      break
    fi
  done
  ninja -C "$build" -j4 "${@##*/}" >/dev/null
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}
