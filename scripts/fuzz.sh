#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for the given seconds
# (default 60) on its own copy of fuzz/corpus/<target>/ with the tokens of fuzz/dict/<target>.dict,
# in parallel, at most one per core.
# Exits non-zero when any target crashed, leaked, ran out of memory or hung; the inputs that
# did it are kept in build-fuzz/crashes/<target>/. Safe to run again: the working corpora in
# build-fuzz/corpus/ keep what earlier runs found. FUZZ_TARGETS="a b" runs only those.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

./scripts/bootstrap.sh
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENLOW_FUZZ=ON \
  -DQUENLOW_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_all -j"$(nproc)"

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

out=build-fuzz
mkdir -p "$out/logs" "$out/status"
run_one() {
  local t=$1 extra=()
  mkdir -p "$out/corpus/$t" "$out/crashes/$t"
  cp -n fuzz/corpus/"$t"/* "$out/corpus/$t/" 2>/dev/null || true
  # The server reads request heads of up to 64 KiB.
  [ "$t" = http_request ] && extra+=(-max_len=70000)
  [ -f "fuzz/dict/$t.dict" ] && extra+=(-dict="fuzz/dict/$t.dict")
  local rc=0
  "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -use_value_profile=1 \
    -print_final_stats=1 -artifact_prefix="$out/crashes/$t/" "${extra[@]}" "$out/corpus/$t" \
    >"$out/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$out/status/$t"
}

rm -f "$out"/status/*
for t in "${targets[@]}"; do
  [ -x "$out/fuzz/fuzz_$t" ] || { echo "no fuzz target $t" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  echo "fuzzing $t for ${seconds}s"
  run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  rc=$(cat "$out/status/$t")
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/logs/$t.log" | grep -o '[0-9]*$' || echo "?")
  if [ "$rc" = 0 ]; then
    echo "ok      $t ($runs runs)"
  else
    failed=1
    echo "FAILED  $t (exit $rc, log $out/logs/$t.log):"
    grep -E 'ERROR:|invariant broken|runtime error|Test unit written' "$out/logs/$t.log" | head -5 | sed 's/^/    /'
  fi
done
exit "$failed"
