# shellcheck shell=bash
# The start of the archive creation benchmarks; sourced, not run. Expects $root and $build.
# Builds the driver TARGET (configuring a release benchmark tree on first use), makes the mixed
# tree in $work/tree, removed at exit, sets $size to its bytes and enters $work.
# shellcheck disable=SC2034,SC2154
create_bench_setup() {  # TARGET
  if [ ! -x "$build/bench/tq/$1" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORA_BENCH=ON -DPELLORA_TESTS=OFF >/dev/null
  fi
  ninja -C "$build" -j4 "$1" >/dev/null
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  python3 "$root/bench/tq/make_mixed_tree.py" "$work/tree"
  size=$(du -sb "$work/tree" | cut -f1)
  cd "$work"
}
