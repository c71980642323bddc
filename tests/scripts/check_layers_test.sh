#!/usr/bin/env bash
# scripts/check-layers.sh passes on src/ as it is and fails, naming the fault, on a copy of
# src/ with one planted violation of each kind.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check=$root/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh() {
  rm -rf "$work/src" "$work/outside.h"
  cp -r "$root/src" "$work/src"
}

fresh
if ! out=$("$check" "$work/src" 2>&1); then
  echo "FAIL: the unchanged tree does not pass:"
  echo "$out"
  exit 1
fi

# name | planting commands, run in the copy of src/ | what the report must say
cases=(
  'quoted package include in a platform folder|echo "#include \"storage/storage.h\"" >>util/result.h|platform file src/util/result.h'
  'angle package include in a platform folder|echo "#include <torrent/torrent.h>" >>json/json.h|platform file src/json/json.h'
  'spaced directive|echo "#  include \"auth/auth.h\"" >>log/log.h|platform file src/log/log.h'
  'relative include of a package not listed|echo "#include \"../storage/storage.h\"" >>torrent/torrent.h|torrent may not include storage/'
  'include beside the file reaching another package|mkdir torrent/x && echo "#include \"../../nostr/event.h\"" >torrent/x/y.h|torrent may not include nostr/'
  'angle include of a package not listed|echo "#include <admin/admin.h>" >>dht/dht_node.h|dht may not include admin/'
  'include that leaves src/|touch ../outside.h && echo "#include \"../../outside.h\"" >>torrent/torrent.h|which is outside src/'
  'storage engine header from a package|echo "#include \"storage/sqlite/db.h\"" >>api/gateway.h|storage engine header storage/sqlite/db.h'
  'relative storage engine header|echo "#include \"../storage/local/fs.h\"" >>dht/dht_node.h|storage engine header storage/local/fs.h'
  'metadata database handle outside storage|echo "auto db = backend.GetDB();" >>admin/admin.h|metadata database is reached outside storage'
  'folder not listed|mkdir newpkg && echo "int x;" >newpkg/x.cpp|src/newpkg is neither a platform folder nor a package'
  'listed include the code no longer makes|sed -i "/#include \"torrent\\//d" p2p/*.h p2p/*.cpp|lets p2p include torrent/, which it does not'
)

fail=0
for c in "${cases[@]}"; do
  IFS='|' read -r name plant expect <<<"$c"
  fresh
  (cd "$work/src" && eval "$plant")
  if out=$("$check" "$work/src" 2>&1); then
    echo "FAIL: $name: the check passed"
    fail=1
  elif [[ $out != *"$expect"* ]]; then
    echo "FAIL: $name: the report does not say \"$expect\":"
    echo "$out"
    fail=1
  else
    echo "ok: $name"
  fi
done
exit $fail
