#!/usr/bin/env bash
# Installs every package needed to build, test and run Kestrum on Debian 12.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libsqlite3-dev libssl-dev
  googletest libgtest-dev
  wireguard-tools wireguard-go iproute2 iputils-ping procps nftables
  curl sqlite3 python3
  systemd groff-base python3-yaml   # packaging and documentation checks
  debootstrap systemd-container     # the packaged service under a booted systemd
  clang-16 libclang-rt-16-dev       # fuzz targets (libFuzzer, ASan, UBSan); thread-safety analysis
  clang-format                      # the formatting check
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
