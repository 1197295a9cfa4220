#!/usr/bin/env bash
# Runs every CTest test of a build directory inside a virtual X display and a
# private D-Bus session, as the end-to-end tests drive the real window. Extra
# arguments go to ctest (e.g. -R Foundation).
set -euo pipefail
build_dir=${1:?build directory}
shift
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export LIBGL_ALWAYS_SOFTWARE=1
exec xvfb-run -a -s "-screen 0 1600x900x24" \
  dbus-run-session -- ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
