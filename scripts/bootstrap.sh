#!/usr/bin/env bash
# Installs the Debian packages a make target needs:
#   bootstrap.sh run     building and running the service
#   bootstrap.sh test    ... and every test layer
#   bootstrap.sh unit    ... and the unit tests
#   bootstrap.sh check   ... and the gates of `make check`
#   bootstrap.sh fuzz    ... and the fuzz targets' compiler
#   bootstrap.sh bench   ... and the benchmarks
#   bootstrap.sh deb     ... and building the Debian package
# Idempotent and quick when everything is present: the package index is
# refreshed only when something is missing.
set -euo pipefail

RUN=(
  build-essential cmake ninja-build git pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libmaxminddb-dev prometheus-cpp-dev libc-ares-dev zlib1g-dev
  libsodium-dev
)
TEST=(
  python3 openssl curl procps
  libgtest-dev libgmock-dev libmaxmind-db-writer-perl
  caddy nghttp2-server chromium nodejs prometheus etcd-server etcd-client
  systemd adduser python3-dnslib iproute2 nftables nginx-light
)
FUZZ=(clang-16 libclang-rt-16-dev)
UNIT=(
  python3 python3-dnslib openssl procps libgtest-dev libgmock-dev libmaxmind-db-writer-perl
  nghttp2-server etcd-server etcd-client
)
CHECK=(clang-format libgtest-dev libgmock-dev)
DEB=(dpkg-dev file)
BENCH=(
  python3 openssl curl procps libbenchmark-dev libmaxmind-db-writer-perl
  wrk nginx-light valgrind etcd-server etcd-client python3-dnslib
)

PACKAGES=("${RUN[@]}")
case "${1:-run}" in
  run) ;;
  test) PACKAGES+=("${TEST[@]}" "${FUZZ[@]}" "${DEB[@]}") ;;
  fuzz) PACKAGES+=("${FUZZ[@]}") ;;
  unit) PACKAGES+=("${UNIT[@]}") ;;
  check) PACKAGES+=("${CHECK[@]}") ;;
  bench) PACKAGES+=("${BENCH[@]}") ;;
  deb) PACKAGES+=("${DEB[@]}") ;;
  *) echo "usage: bootstrap.sh run|test|unit|check|fuzz|bench|deb" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's nodejs comes without npm; a nodejs from elsewhere may bring its own
# and conflict with Debian's npm package.
if [ "${1:-run}" = test ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# policy-rc.d keeps package scripts from starting system services (nginx).
if [ ! -e /usr/sbin/policy-rc.d ] && [ -z "$SUDO" ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
