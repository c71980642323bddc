#!/usr/bin/env bash
# Builds Quenlow and runs it on the shipped configuration (or the arguments given).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLOW_TESTS=OFF >/dev/null
cmake --build build --target quenlow -j"$(nproc)"
if [ $# -eq 0 ]; then set -- -config configs/config.yaml; fi
exec ./build/quenlow "$@"
