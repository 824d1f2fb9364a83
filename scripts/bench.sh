#!/usr/bin/env bash
# Builds in release mode and prints every performance figure the README records. Installs
# Debian's qemu-user (for the emulator comparison) when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if ! command -v qemu-armeb >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends qemu-user >/dev/null
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
b=build-bench

echo "== software AES, native, against OpenSSL's table-based AES"
$b/tests/aes_bench
echo "== software AES on the board: instructions per 16-byte block in aesBlockDecrypt"
$b/sim/iopsim -q --count aesBlockDecrypt $b/firmware/tests/target/aes_block_prog.elf >/dev/null
echo "== one pass: the crypto service alone against the board running the application"
$b/tests/pass_bench
echo "== many boards"
$b/tests/boards_bench 60
echo "== the emulator's raw speed"
$b/tests/emulator_bench
echo "== checkpoints and running backwards"
$b/tests/checkpoint_bench
