#!/usr/bin/env bash
# Runs every benchmark executable of a build directory (<build>/bench/*),
# one after another. Extra arguments go to each executable (e.g.
# --benchmark_filter=ListMap).
set -euo pipefail
build_dir=${1:?build directory}
shift
found=0
for exe in "$build_dir"/bench/*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=1
  echo "== $(basename "$exe")"
  "$exe" "$@"
done
if [ "$found" -eq 0 ]; then
  echo "no benchmark executables under $build_dir/bench" >&2
  exit 1
fi
