#!/usr/bin/env bash
# Builds an optimised tree with debug information (RelWithDebInfo, in build-bench) and prints every
# performance figure the README records, all on standard output. scripts/install-deps.sh installs
# Debian's qemu-user for the emulator comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
b=build-bench

echo "== software AES, native, against OpenSSL's table-based AES"
$b/tests/aes_bench
echo "== software AES on the board: instructions per 16-byte block in aesBlockDecrypt"
# iopsim prints the count on standard error; the program's console is not wanted.
$b/sim/iopsim -q --count aesBlockDecrypt $b/firmware/tests/target/aes_block_prog.elf 2>&1 >/dev/null
echo "== guest instructions per pass of the application"
instructions() {
  $b/sim/iopsim --passes "$1" $b/firmware/app/iv_bug.elf 2>&1 >/dev/null |
    sed -n 's/.*; instructions \([0-9]*\);.*/\1/p' | head -n 1
}
one=$(instructions 1)
eleven=$(instructions 11)
echo "$(( (eleven - one) / 10 )) a pass (passes 2 to 11; the first, with start-up, $one)"
echo "== one pass: the crypto service alone against the board running the application"
$b/tests/pass_bench
echo "== the B-233 field and ladder against the alternatives"
$b/tests/field_bench
echo "== many boards"
$b/tests/boards_bench 200
echo "== the emulator's raw speed"
$b/tests/emulator_bench
echo "== checkpoints and running backwards"
$b/tests/checkpoint_bench
echo "== guest code coverage: the board with and without recording"
$b/tests/coverage_bench 20
echo "== --profile: the board with the guest profile and without"
$b/tests/profile_bench 20
echo "== --unaligned: the application with the alignment check and without"
$b/tests/unaligned_bench 20
echo "== each feature against the plain run: iopsim processes, start-up taken off"
$b/tests/feature_bench
echo "== a soak's console and the default campaign"
# Eight boards for 10 s, as a soak runs them: the console's size and the rate of passes.
elf=$b/firmware/app/iv_bug.elf
start=$(date +%s.%N)
bytes=$($b/sim/iopsim --boards 8 --duration 10 "$elf" 2>"$b/soak.err" | wc -c)
end=$(date +%s.%N)
passes=$(sed -n 's/^iopsim: 8 boards: passes \([0-9]*\);.*/\1/p' "$b/soak.err")
awk -v bytes="$bytes" -v passes="$passes" -v t="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" 'BEGIN {
  printf "iopsim --boards 8 --duration 10: %d passes in %.1f s (%.1f/s), %d bytes of console (%d a pass): %.0f MB a minute\n",
         passes, t, passes / t, bytes, bytes / passes, bytes / t * 60 / 1e6 }'
# The default campaign, best of three runs on every core.
best=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  $b/sim/iopsim --campaign "$elf" >/dev/null 2>"$b/campaign.err" || true
  end=$(date +%s.%N)
  best=$(awk -v s="$start" -v e="$end" -v b="$best" 'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.2f", b }')
done
memory=$(sed -n 's/^iopsim: campaign: \([0-9]*\) boards; peak memory \([0-9.]*\) MiB.*/\1 boards, peak memory \2 MiB/p' \
  "$b/campaign.err")
echo "iopsim --campaign (default set): $memory; best of 3: $best s on $(nproc) cores"
echo "== the failure path: device accesses, a failing pass against a healthy one, a failing fleet's memory"
$b/tests/failure_bench
echo "== the board from Python: a pass driven through the module against the same pass from iopsim"
PYTHONPATH=$b/python /usr/bin/python3 tests/bench/python_bench.py $b
