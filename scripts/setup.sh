#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# bundled example need. Idempotent: when all are present it only checks.
set -euo pipefail

PACKAGES=(
  # build
  g++ make cmake ninja-build pkg-config
  # gates of the test command (layer check, formatting, static checks)
  python3 clang-tidy clang-format
  # test and benchmark frameworks; clang with libFuzzer and the symbolizer
  # for the fuzz harnesses
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev llvm-14
  # product libraries
  libshp-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libcpp-httplib-dev libssl-dev
  libosmium2-dev libprotozero-dev zlib1g-dev liblz4-dev robin-map-dev
  # the ssh client that starts SR workers on cluster nodes
  openssh-client
  # test-only and benchmark-only references
  libgeos-dev libboost-dev libpolyclipping-dev
  netcdf-bin libnetcdf-dev proj-bin libproj-dev gdal-bin shapelib osmium-tool
  # a real browser for the web form's tests
  chromium chromium-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
