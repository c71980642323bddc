#!/usr/bin/env bash
# Rewrites a work tree to the one naming convention and layout: clang-tidy's
# readability-identifier-naming fix-its (.clang-tidy) over every translation unit, merged into
# one consistent rename, then what the fix-its cannot reach (found by building the tree with
# gcc and the fuzz targets with clang), then clang-format (.clang-format) over src, tests, fuzz
# and bench. The fix-its take most of the time: about 150 CPU-minutes for the whole tree.
# The design's names (scripts/design-names.txt) and the names libraries require
# (scripts/library-names.txt) keep their form; strings (JSON fields, texts) are never touched.
# The lists, .clang-tidy and .clang-format are read from the tree holding this script, so it
# rewrites an older tree by the same rules. A maintenance tool: a branch runs it before it
# merges a tree that has already been rewritten.
#
# Usage: apply-style.sh [-j JOBS] [-c] [-t] [-r] [-f RE] [TREE]
#   TREE  the work tree to rewrite in place (default: the one holding this script); it must
#         have no uncommitted changes, so that `git diff` shows exactly what the rewrite did
#   -j    parallel clang-tidy runs (default 4); they run under nice
#   -c    afterwards build the tree (build-style-check, gcc) and run scripts/check-style.sh
#   -t    with -c, also run the whole test suite but the cluster tests
#   -f RE only the translation units whose path matches RE get fix-its, and the compiler step
#         is skipped: a quick look at what the rename does to a few files (the tree then does
#         not build)
#   -r    reuse the fix-its an earlier run exported for this same commit (build-style/fixes)
#         instead of running clang-tidy again: for trying changes to the later steps
set -euo pipefail
# The whole script is read before any of it runs (main below), so editing it meanwhile cannot
# change a run under way.
main() {
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=4 check=0 tests=0 only="" reuse=0
while getopts "j:ctf:r" opt; do
  case $opt in
    f) only=$OPTARG ;;
    r) reuse=1 ;;
    j) jobs=$OPTARG ;;
    c) check=1 ;;
    t) tests=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
tree=$(cd "${1:-$here}" && pwd)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
apply=$(command -v clang-apply-replacements-14 || command -v clang-apply-replacements)
format=$(command -v clang-format-14 || command -v clang-format)
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
cd "$tree"
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "apply-style: $tree has uncommitted changes; commit or stash them first" >&2
  exit 1
fi
start=$SECONDS
step() { echo "apply-style: [$((SECONDS - start))s] $*"; }

# 1. A compilation database of every target (tests, fuzz targets and benchmarks included), made
#    by clang without precompiled headers so that clang-tidy parses each file as it stands.
build=$tree/build-style
step "configuring $build"
CC=$cc CXX=$cxx cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENLOW_PCH=OFF \
  -DQUENLOW_FUZZ=ON -DQUENLOW_BENCH=ON -DQUENLOW_TESTS=ON -DQUENLOW_WERROR=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.log" 2>&1 || { cat "$build.log" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One entry per file of the tree (the fuzz targets compile some sources a second time).
python3 - "$build/compile_commands.json" "$tree" "$work/compile_commands.json" "$only" <<'EOF'
import json, re, sys
entries, tree, out, only = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
seen, kept = set(), []
for e in entries:
    f = e["file"]
    if f in seen or not any(f.startswith(f"{tree}/{d}/") for d in ("src", "tests", "fuzz", "bench")):
        continue
    if only and not re.search(only, f):
        continue
    seen.add(f)
    kept.append(e)
json.dump(kept, open(out, "w"), indent=1)
EOF

# 2. The naming check with the kept names as exceptions of every kind: the design's names and
#    those libraries look up by their spelling (scripts/library-names.txt).
names=$(cat "$here/scripts/design-names.txt" "$here/scripts/library-names.txt" | grep -vE '^(#|$)' | paste -sd'|')
config=$work/tidy.yaml
cp "$here/.clang-tidy" "$config"
for kind in Namespace Class Struct Union Enum TypeAlias Typedef TemplateParameter Function Method Variable \
            Parameter PublicMember PrivateMember ProtectedMember EnumConstant ConstexprVariable \
            GlobalConstant StaticConstant; do
  extra=""
  # A public member or static member may carry the member suffix (test fixtures' members,
  # structs that are all members): it is kept rather than dropped, which could make it
  # collide with a local or parameter of the same words.
  [[ $kind == PublicMember || $kind == Variable ]] && extra='|^[a-z][a-z0-9_]*_$'
  echo "  - { key: readability-identifier-naming.${kind}IgnoredRegexp, value: '^(${names})\$${extra}' }" \
    >>"$config"
done

# 3. The fix-its of every translation unit, each exported apart, then merged into one rename:
#    a name is renamed only where every unit that reports it agrees on the new name and can
#    fix it, so a declaration and its uses never end up spelled differently (see
#    scripts/merge-renames.py; its report of what was kept and renamed is build-style/renames.txt).
fixes=$build/fixes
if ((reuse)) && [[ -s $fixes/commit && $(cat "$fixes/commit") == $(git rev-parse HEAD) ]]; then
  step "reusing the fix-its in $fixes"
else
  step "running the naming fix-its ($jobs at a time)"
  rm -rf "$fixes"
  mkdir -p "$fixes"
  python3 -c 'import json,sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' \
    "$work/compile_commands.json" | nl -nln -w1 -s' ' |
    xargs -P "$jobs" -L 1 sh -c 'nice -n 10 "$0" --quiet --config-file="$1" -p "$2" --export-fixes="$3/$4.yaml" \
      "$5" >/dev/null 2>&1 || true' "$tidy" "$config" "$work" "$fixes" 2>/dev/null || true
  git rev-parse HEAD >"$fixes/commit"
fi
step "merging the fix-its of $(ls "$fixes" | grep -c yaml) units"
python3 "$here/scripts/merge-renames.py" "$fixes" "$tree" "$build/renames.txt"

# 3b. Names whose new form would be a keyword (Delete, Default, For) get no fix-it; they take
#     the names below, at every call and declaration (outside strings and comments).
step "renaming the names that would become keywords"
python3 - "$tree" <<'EOF'
import pathlib, re, sys
table = {"Delete": "remove", "Default": "defaults", "For": "for_request"}
call = re.compile(r"\b(" + "|".join(table) + r")(\s*\()")
skip = re.compile(r"'(?:\\.|[^'\\\n])'|" r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/', re.S)
for d in ("src", "tests", "fuzz", "bench"):
    for p in pathlib.Path(sys.argv[1], d).rglob("*"):
        if p.suffix not in (".h", ".cpp") or "node_modules" in p.parts:
            continue
        text, out, pos = p.read_text(), [], 0
        for m in skip.finditer(text):
            out += [call.sub(lambda c: table[c.group(1)] + c.group(2), text[pos:m.start()]), m.group(0)]
            pos = m.end()
        out.append(call.sub(lambda c: table[c.group(1)] + c.group(2), text[pos:]))
        if "".join(out) != text:
            p.write_text("".join(out))
EOF

# 4. What the fix-its do not reach: names spelled inside macro bodies, calls in templates and
#    methods that override more than one base (clang-tidy renames the bases, not the
#    override). The compiler finds each one: a "did you mean" is taken when it is the same
#    words in the new case style; an override that overrides nothing, or a definition that
#    matches no declaration, takes the new name the rename gave methods of that name (when it
#    gave them one). Each round's compiler output is kept in build-style/round-N.log.
fixcheck=$tree/build-style-check
cat >"$work/suggested.py" <<'EOF'
import collections, re, sys
renamed = collections.defaultdict(set)
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "renamed" and f[3] == "method":
        renamed[f[1]].add(f[2])
edits = collections.defaultdict(set)
def same(a, b):
    return a != b and a.replace("_", "").lower() == b.replace("_", "").lower()
for line in sys.stdin:
    m = re.match(r"(\S+?):(\d+):(\d+): error: (.*)did you mean [‘'](\w+)[’']", line)
    if m:
        new = m.group(5)
        olds = [o for o in re.findall(r"[‘']([A-Za-z_]\w*)[’']", m.group(4)) if same(o, new)]
        if olds:
            edits[m.group(1)].add((int(m.group(2)), int(m.group(3)), olds[-1], new))
        continue
    m = re.match(r"(\S+?):(\d+):(\d+): error: (?:[‘'].*?(\w+)\(.*[’'] marked [‘']override[’'], but does not override"
                 r"|no declaration matches [‘'].*?(\w+)\(.*[’'])", line)
    if m:
        old = m.group(4) or m.group(5)
        if len(renamed.get(old, ())) == 1:
            edits[m.group(1)].add((int(m.group(2)), 1, old, next(iter(renamed[old]))))
for path, spots in edits.items():
    lines = open(path).read().split("\n")
    for ln, col, old, new in sorted(spots, reverse=True):
        text = lines[ln - 1]
        for w in re.finditer(r"\b" + re.escape(old) + r"\b", text):
            if w.start() >= col - 1 - len(old):
                lines[ln - 1] = text[:w.start()] + new + text[w.end():]
                break
    open(path, "w").write("\n".join(lines))
print(sum(len(v) for v in edits.values()))
EOF
misses() {
  cmake -S "$tree" -B "$fixcheck" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLOW_WERROR=ON -DQUENLOW_ONLY= \
    -DQUENLOW_BENCH=ON >/dev/null
  # The build fails until the last round; what matters is what it suggests. The fuzz targets
  # build with clang only: they are built in the clang tree, whose paths the errors name
  # relative to it, as the gcc tree's are relative to that one.
  (cd "$fixcheck" && { nice -n 10 cmake --build . -j "$jobs" -- -k 0 2>&1 || true; } |
    sed "s|^\.\./|$tree/|" >"$build/round-$1.log")
  (cd "$build" && { nice -n 10 cmake --build . -j "$jobs" --target fuzz_all -- -k 0 2>&1 || true; } |
    sed "s|^\.\./|$tree/|" >>"$build/round-$1.log")
  python3 "$work/suggested.py" "$build/renames.txt" <"$build/round-$1.log"
}
for round in 1 2 3 4 5 6; do
  [[ -n $only ]] && break
  step "building to find what the fix-its missed (round $round)"
  n=$(misses "$round")
  step "$n names renamed by the compiler's suggestion"
  if [[ $n == 0 ]]; then break; fi
done

# 5. The layout.
step "laying out the files"
git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp' 'bench/*.h' 'bench/*.cpp' |
  xargs -P "$jobs" -n 16 "$format" -i --style="file:$here/.clang-format"
step "rewritten: $(git diff --shortstat)"

if ((check)); then
  step "building (gcc)"
  nice -n 10 cmake --build "$fixcheck" -j "$jobs"
  step "checking the style"
  mapfile -t sources < <(git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp' \
    'bench/*.h' 'bench/*.cpp' | sed "s|^|$tree/|")
  "$here/scripts/check-style.sh" -p "$build" -j "$jobs" "${sources[@]}"
  if ((tests)); then
    step "running the tests"
    nice -n 10 ctest --test-dir "$fixcheck" -j "$jobs" --timeout 900 -E cluster
  fi
fi
step "done"
}
main "$@"
