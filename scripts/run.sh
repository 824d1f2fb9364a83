#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application on the virtual board for a short
# bounded run. Extra arguments go to iopsim (for example --passes 5 or --fault ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec build/sim/iopsim --passes 2 "$@" build/firmware/app/iv_bug.elf
