#!/usr/bin/env python3
"""Merges the naming fix-its clang-tidy exported for each translation unit into one
consistent rename of a tree, and applies it.

Each unit reports a name by its declaration (file and offset) with the replacements it saw: the
declaration and the uses in that unit. A name is renamed only when every unit that reports it
gives it the same new name and a fix; a unit that reports it without a fix (a use spelled in a
macro body, a new name that would be a keyword or clash) keeps it everywhere, so that no
declaration and use end up in different spellings. Replacements of several names that overlap
keep all of those names. Every replaced range must hold the old name.

Usage: merge-renames.py [-n] FIXES_DIR TREE REPORT
  -n         only the report: the tree is left as it is
  FIXES_DIR  the units' exported fixes (*.yaml)
  TREE       the work tree the units were parsed in; rewritten in place
  REPORT     written: the names kept and why, then "renamed OLD NEW KIND" lines
"""
import collections
import pathlib
import re
import sys

import yaml

Loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
MESSAGE = re.compile(r"invalid case style for ([\w -]+?) '([^']+)'")


SKIP = re.compile(r"'(?:\\.|[^'\\\n])'|" r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/', re.S)


def rewrite(path, fix):
    """fix applied to the text of path outside strings, characters and comments."""
    p = pathlib.Path(path)
    text, out, pos = p.read_text(), [], 0
    for m in SKIP.finditer(text):
        out += [fix(text[pos:m.start()]), m.group(0)]
        pos = m.end()
    out.append(fix(text[pos:]))
    if "".join(out) != text:
        p.write_text("".join(out))


def qualifiers(renamed, olds, kinds, units):
    """Type aliases used to qualify a name (`clock::now()`), which the fix-its leave as they
    were: in the file declaring the alias and in the units that report it, `old::` not itself
    qualified becomes `new::`."""
    for ident, new in renamed.items():
        if kinds[ident] not in ("type alias", "typedef"):
            continue
        spot = re.compile(r"(?<![\w:.>])" + re.escape(olds[ident]) + r"(?=\s*::)")
        for f in {ident[0]} | units[ident]:
            rewrite(f, lambda s: spot.sub(new, s))


def designators(tree, renamed, olds, kinds, kept, listed):
    """Public members named in designated initialisers, which the fix-its leave as they were:
    `.old =` or `.old{` after `{` or `,` becomes the new name, for member names renamed one way
    only and kept nowhere (listed: the names the naming check ignores)."""
    by_old = collections.defaultdict(set)
    for ident, new in renamed.items():
        if "member" in kinds[ident]:
            by_old[olds[ident]].add(new)
    held = {olds[i] for i in kept} | listed
    held |= {olds[i] for i in renamed if "member" in kinds[i] and kinds[i] != "public member"}
    table = {o: next(iter(n)) for o, n in by_old.items() if len(n) == 1 and o not in held}
    if not table:
        return
    spot = re.compile(r"([{,]\s*)\.(" + "|".join(map(re.escape, table)) + r")\b(?=\s*[={])")
    for d in ("src", "tests", "fuzz", "bench"):
        for p in pathlib.Path(tree, d).rglob("*"):
            if p.suffix not in (".h", ".cpp") or "node_modules" in p.parts:
                continue
            rewrite(p, lambda s: spot.sub(lambda m: m.group(1) + "." + table[m.group(2)], s))


def main():
    args = [a for a in sys.argv[1:] if a != "-n"]
    dry_run = len(args) < len(sys.argv) - 1
    fixes_dir, tree, report_path = pathlib.Path(args[0]), args[1], args[2]
    # name id (decl file, offset) -> facts gathered over every unit
    new_names = collections.defaultdict(set)
    olds = {}
    kinds = {}
    unfixed = collections.defaultdict(list)  # id -> reasons
    spots = collections.defaultdict(set)  # id -> {(file, offset, length)}
    units = collections.defaultdict(set)  # id -> main files of the units reporting it
    for path in sorted(fixes_dir.glob("*.yaml")):
        doc = yaml.load(path.read_text(), Loader=Loader) or {}
        for d in doc.get("Diagnostics") or []:
            if d.get("DiagnosticName") != "readability-identifier-naming":
                continue
            msg = d["DiagnosticMessage"]
            m = MESSAGE.match(msg["Message"])
            if not m or not msg.get("FilePath"):
                continue
            ident = (msg["FilePath"], msg["FileOffset"])
            olds[ident], kinds[ident] = m.group(2), m.group(1)
            units[ident].add(doc.get("MainSourceFile", ""))
            reps = msg.get("Replacements") or []
            if not reps:
                why = msg["Message"].split("; ", 1)[1] if "; " in msg["Message"] else "no fix in " + doc.get(
                    "MainSourceFile", path.name)
                unfixed[ident].append(why)
                continue
            for r in reps:
                new_names[ident].add(r["ReplacementText"])
                spots[ident].add((r["FilePath"], r["Offset"], r["Length"]))

    keep = {}
    for ident in olds:
        if ident in unfixed:
            keep[ident] = unfixed[ident][0]
        elif len(new_names[ident]) != 1:
            keep[ident] = "new names differ: " + ", ".join(sorted(new_names[ident]))

    sources = {}

    def text(f):
        if f not in sources:
            sources[f] = pathlib.Path(f).read_bytes()
        return sources[f]

    # Every range must hold the old name; then no two names may claim overlapping ranges.
    for ident, s in spots.items():
        if ident in keep:
            continue
        old = olds[ident].encode()
        for f, off, ln in s:
            if not f.startswith(tree + "/") or text(f)[off:off + ln] != old:
                keep[ident] = f"a replacement at {f}:{off} does not hold the name"
                break
    changed = True
    while changed:
        changed = False
        by_file = collections.defaultdict(list)
        for ident, s in spots.items():
            if ident in keep:
                continue
            for f, off, ln in s:
                by_file[f].append((off, ln, ident))
        for f, items in by_file.items():
            items.sort()
            for (o1, l1, i1), (o2, l2, i2) in zip(items, items[1:]):
                if i1 != i2 and o2 < o1 + l1:
                    for i in (i1, i2):
                        if i not in keep:
                            keep[i] = f"overlaps another name at {f}:{o2}"
                            changed = True

    edits = collections.defaultdict(dict)
    for ident, s in spots.items():
        if ident in keep:
            continue
        (new,) = new_names[ident]
        for f, off, ln in s:
            edits[f][off] = (ln, new.encode())
    for f, e in edits.items():
        if dry_run:
            break
        data = bytearray(text(f))
        for off in sorted(e, reverse=True):
            ln, new = e[off]
            data[off:off + ln] = new
        pathlib.Path(f).write_bytes(bytes(data))

    if not dry_run:
        renamed = {i: next(iter(new_names[i])) for i in spots if i not in keep}
        here = pathlib.Path(__file__).resolve().parent
        listed = set()
        for name in ("design-names.txt", "library-names.txt"):
            listed |= {ln.strip() for ln in (here / name).read_text().splitlines() if ln.strip() and ln[0] != "#"}
        qualifiers(renamed, olds, kinds, {i: {u for u in units[i] if u.startswith(tree + "/")} for i in renamed})
        designators(tree, renamed, olds, kinds, set(keep), listed)

    with open(report_path, "w") as out:
        for ident, why in sorted(keep.items()):
            out.write(f"kept {olds[ident]} ({kinds[ident]}, {ident[0]}:{ident[1]}): {why}\n")
        for ident in sorted(spots):
            if ident not in keep:
                out.write(f"renamed {olds[ident]} {next(iter(new_names[ident]))} {kinds[ident].replace(' ', '-')}\n")
    renamed = sum(1 for i in olds if i not in keep)
    print(f"{renamed} names renamed in {len(edits)} files, {len(keep)} kept")


if __name__ == "__main__":
    main()
