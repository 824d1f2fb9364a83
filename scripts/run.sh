#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application on the virtual board for a short
# bounded run. Its arguments go to iopsim in place of its defaults: `--passes 2` unless they set
# --passes or --duration, the application's ELF unless they name an ELF (for example
# `scripts/run.sh --passes 5`, `scripts/run.sh --fault iv-ignored`).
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
defaults=(--passes 2)
elf=(build/firmware/app/iv_bug.elf)
for arg in "$@"; do
  case "$arg" in
    --passes|--passes=*|--duration|--duration=*) defaults=() ;;
    --help|-h|--version) defaults=(); elf=() ;;
    *.elf) elf=() ;;
  esac
done
exec build/sim/iopsim "${defaults[@]}" "$@" "${elf[@]}"
