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
# Only what a run needs: iopsim and the firmware (scripts/test.sh builds the tests and benchmarks).
build() { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build -j "$(nproc)" --target iopsim firmware; }
if [ -x build/sim/iopsim ]; then
  # A rebuild takes seconds: quiet unless it fails.
  build >"$log" 2>&1 || failed=1
else
  # The first build takes minutes: its progress lines ("[ 42%] Building ...") show that it moves.
  echo "run.sh: building iopsim and the firmware for the first time (a few minutes; the log is $log)" >&2
  build 2>&1 | tee "$log" | { grep --line-buffered -E '^\[ *[0-9]+%\]' || true; } >&2 || failed=1
fi
if [ -n "${failed:-}" ]; then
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
