#!/usr/bin/env bash
# Installs the Debian packages that building and testing kelvor need, skipping
# those already present. Safe to run again; needs root (or sudo) only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libre2-dev libssl-dev libfmt-dev zlib1g-dev libzip-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-dev
  libcurl4-openssl-dev ca-certificates libboost-dev
  git procps nodejs
  # ip, which brings lo up in the network namespace of an end-to-end test
  iproute2
  # systemd-analyze, which the tests let check the unit `service install` writes
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some Node.js builds ship npm inside the nodejs package; Debian's own npm
# package would conflict with them.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
