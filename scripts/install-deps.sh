#!/usr/bin/env bash
# Installs, from Debian packages, everything the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt is not called at all.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libsqlite3-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  rdiff tinyproxy rsync openssl sqlite3 time
  clang libclang-rt-14-dev  # the fuzz build (scripts/fuzz.sh): libFuzzer and the sanitizers
)
# The Debian package (scripts/package.sh, scripts/package-test.sh): cpack's dependency scan.
packages+=(dpkg-dev)
# The clustered server: PostgreSQL (libpq, linked by corvane-server; the server, started by the
# tests and scripts/cluster.sh), a one-node Ceph (scripts/engines.sh) and HAProxy.
cluster_packages=(postgresql libpq-dev ceph-mon ceph-osd ceph-mgr librados-dev
                  libradosstriper-dev haproxy)
packages+=("${cluster_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
