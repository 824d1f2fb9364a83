#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is present.
# The board needs Unicorn 2.1 or newer (2.0.1 sends every guest store through a slow path). Debian 13
# ships it; on Debian 12 the Unicorn packages alone come from Debian 13's archive, held there by a pin
# that lets nothing else on the machine move.
set -euo pipefail

packages=(
  cmake make ninja-build g++ pkg-config
  gcc-arm-none-eabi binutils-arm-none-eabi
  libssl-dev libelf-dev libdw-dev
  libgtest-dev libfmt-dev nlohmann-json3-dev libpugixml-dev
  gdb-multiarch lcov valgrind
  python3 python3-junitparser jq
  python3-dev pybind11-dev python3-pytest
  libgf2x-dev
  qemu-user
)
unicorn=(libunicorn-dev libunicorn2t64)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
unicorn_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' libunicorn-dev 2>/dev/null) || return 1
  dpkg --compare-versions "$v" ge 2.1
}

updated=""
update() { [ -n "$updated" ] || { $sudo apt-get update -qq; updated=1; }; }

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ "$codename" = bookworm ] && ! unicorn_ok; then
  list=/etc/apt/sources.list.d/iop-trixie-unicorn.sources
  pin=/etc/apt/preferences.d/iop-trixie-unicorn
  if [ ! -f "$list" ]; then
    printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: trixie' 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $sudo tee "$list" >/dev/null
  fi
  if [ ! -f "$pin" ]; then
    printf '%s\n' 'Package: *' 'Pin: release n=trixie' 'Pin-Priority: 1' '' \
      'Package: libunicorn-dev libunicorn2t64' 'Pin: release n=trixie' 'Pin-Priority: 990' | $sudo tee "$pin" >/dev/null
  fi
  updated=""
fi

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
unicorn_ok || missing+=("${unicorn[@]}")

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}" >&2
update
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
unicorn_ok || { echo "install-deps: Unicorn 2.1 or newer could not be installed" >&2; exit 1; }
