#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh --test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLOW_WERROR=ON -DQUENLOW_ONLY= >/dev/null
cmake --build build-test -j"$(nproc)"
ctest --test-dir build-test --output-on-failure -j"$(nproc)" --timeout 900
