#!/usr/bin/env bash
# Installs what the tests need, builds everything with warnings as errors, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh --test
# Under Ninja the test programs compile while the core library builds; a build tree made
# before keeps its generator.
generator=()
if [ ! -f build-test/CMakeCache.txt ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B build-test "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLOW_WERROR=ON -DQUENLOW_ONLY= \
  >/dev/null
cmake --build build-test -j"$(nproc)"
# A few tests hold one-second deadlines against a real server and a browser; on a machine that
# runs every test program at once, a failing test gets one more run before it counts.
ctest --test-dir build-test --output-on-failure -j"$(nproc)" --timeout 900 --repeat until-pass:2
