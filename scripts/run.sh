#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application on the virtual board for a short
# bounded run. Extra arguments go to iopsim (for example --passes 5 or --fault iv-ignored).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
mkdir -p build
log=build/run-build.log
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j "$(nproc)"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed; the whole log is $log" >&2
  exit 1
fi
exec build/sim/iopsim --passes 2 "$@" build/firmware/app/iv_bug.elf
