#!/usr/bin/env bash
# Installs what building, running and testing Quenlow needs on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(build-essential cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev libboost-url1.81-dev libsqlite3-dev libssl-dev libsecp256k1-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev nodejs npm
  libcurl4-openssl-dev libpq-dev libpqxx-dev libhiredis-dev)
run_pkgs=(ffmpeg)
test_pkgs=(sqlite3 curl python3 python3-libtorrent aria2 nginx wrk opentracker chromium
  ceph-mon ceph-mgr ceph-osd radosgw ceph-common iproute2 uuid-runtime postgresql-15 redis-server
  clang-format-14 clang-tidy-14)

want=("${build_pkgs[@]}" "${run_pkgs[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from another source than Debian's packages.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci unless the folder's node_modules were installed from this very lockfile (npm ls alone
# misses a changed override or pin) and still satisfy it.
npm_install() {
  (cd "$1" && {
    stamp=$(sha256sum package-lock.json | cut -c1-64)
    if [ -d node_modules ] && [ "$(cat node_modules/.quenlow-lock 2>/dev/null)" = "$stamp" ] && npm ls >/dev/null 2>&1; then
      exit 0
    fi
    npm ci --no-audit --no-fund --ignore-scripts && echo "$stamp" > node_modules/.quenlow-lock
  })
}
# The browser libraries the build embeds into the pages.
npm_install vendor/web
if [ "${1:-}" = "--test" ] && [ -f tests/e2e/package-lock.json ]; then
  npm_install tests/e2e
fi
