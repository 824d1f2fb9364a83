#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest: once in a normal build,
# once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Both builds with the firmware take about 1.5 GB; a disk short of that is said before the compiler
# fails on it.
free_kb=$(df -Pk . 2>/dev/null | awk 'NR == 2 { print $4 }') || free_kb=""
if [ -n "$free_kb" ] && [ "$free_kb" -lt 2000000 ]; then
  echo "test.sh: $((free_kb / 1024)) MB free here; both builds need about 1.5 GB" >&2
fi
for variant in build build-sanitize; do
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$variant" = build-sanitize ] && flags+=(-DIOP_SANITIZE=ON)
  cmake -S . -B "$variant" "${flags[@]}" >/dev/null
  cmake --build "$variant" -j "$jobs"
  (cd "$variant" && ctest --output-on-failure -j "$jobs")
done
