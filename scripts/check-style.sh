#!/usr/bin/env bash
# Fails when C++ code strays from the committed layout (.clang-format) or naming (.clang-tidy),
# or a function of src, fuzz or bench passes 100 lines (test tables of cases may). The names the
# design gives (scripts/design-names.txt) and those libraries look up by their spelling
# (scripts/library-names.txt) keep their form and are not reported.
#
# Usage: check-style.sh [-p BUILD_DIR] [-j JOBS] [FILE...]
#   FILE...   the files to check (default: every tracked .h/.cpp under src, tests, fuzz, bench)
#   -p DIR    a build directory whose compile_commands.json gives the naming check its flags;
#             without one, files are parsed as C++20 with src/ on the include path
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="" jobs=4
while getopts "p:j:" opt; do
  case $opt in
    p) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
format=$(command -v clang-format-14 || command -v clang-format)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(cd "$root" && git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' \
    'fuzz/*.h' 'fuzz/*.cpp' 'bench/*.h' 'bench/*.cpp' | sed "s|^|$root/|")
fi

fail=0
if ! "$format" --style="file:$root/.clang-format" --dry-run --Werror "${files[@]}" 2>/tmp/check-style.$$; then
  { grep -E '^[^ ]+:[0-9]+:[0-9]+: error:' /tmp/check-style.$$ || true; } |
    sed 's/: error: .*/: not laid out as .clang-format says/' | sort -u
  fail=1
fi
rm -f /tmp/check-style.$$

# The naming configuration plus the design's names as exceptions of every kind.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
config=$scratch/tidy.yaml
names=$(cat "$root/scripts/design-names.txt" "$root/scripts/library-names.txt" | grep -vE '^(#|$)' | paste -sd'|')
sed "s/^Checks: .*/Checks: '-*,readability-identifier-naming,readability-function-size'/" "$root/.clang-tidy" >"$config"
echo "  - { key: readability-function-size.LineThreshold, value: 100 }" >>"$config"
for kind in Class Struct Enum TypeAlias Function Method Variable Parameter PublicMember PrivateMember \
            EnumConstant ConstexprVariable GlobalConstant StaticConstant; do
  extra=""
  # A public or static member may carry the member suffix.
  [[ $kind == PublicMember || $kind == Variable ]] && extra='|^[a-z][a-z0-9_]*_$'
  echo "  - { key: readability-identifier-naming.${kind}IgnoredRegexp, value: '^(${names})\$${extra}' }" >>"$config"
done

sources=()
for f in "${files[@]}"; do [[ $f == *.cpp ]] && sources+=("$f"); done
if ((${#sources[@]})); then
  if [[ -n $build ]]; then
    # The build's flags without gcc's precompiled headers, which clang cannot read.
    python3 - "$build/compile_commands.json" "$scratch/compile_commands.json" <<'EOF'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    e["command"] = re.sub(r" -include \S*cmake_pch\.hxx| -Winvalid-pch", "", e["command"])
json.dump(entries, open(sys.argv[2], "w"))
EOF
    args=(-p "$scratch" --extra-arg=-Wno-unknown-warning-option)
  else
    args=(--extra-arg=-std=c++20 --extra-arg="-I$root/src")
  fi
  found=$(printf '%s\0' "${sources[@]}" |
    xargs -0 -n 8 -P "$jobs" "$tidy" --quiet --config-file="$config" "${args[@]}" 2>/dev/null |
    grep -E "^[^ ]+:[0-9]+:[0-9]+: .*\[readability-(identifier-naming|function-size)" | grep -v "^/usr/" |
    grep -vE "^$root/tests/.*readability-function-size" | sort -u || true)
  if [[ -n $found ]]; then
    echo "$found"
    fail=1
  fi
fi
exit $fail
