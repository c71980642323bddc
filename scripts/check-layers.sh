#!/usr/bin/env bash
# Fails when the layers of src/ are crossed: a platform folder (http, json, log, crypto, util)
# including a package header, a package including another package that its line below does not
# list, or code outside storage reaching the metadata database.
set -euo pipefail
cd "$(dirname "$0")/../src"

platform=" http json log crypto util "
# Which other packages each package may include (platform folders are always allowed).
declare -A allowed=(
  [config]=""
  [cluster]="auth config middleware tracker webseed"  # Redis forms of their shared-state interfaces
  [storage]="config"
  [streaming]=""
  [catalog]="storage streaming torrent"
  [torrent]=""
  [nostr]=""
  [profile]="nostr"
  [auth]="nostr storage"
  [middleware]="auth config"
  [tracker]="config torrent"
  [dht]="config storage torrent"
  [web]=""
  [webseed]="catalog middleware storage streaming torrent"
  [transcoding]="config storage streaming"
  [blossom]="config storage nostr middleware streaming proxy"
  [proxy]="config storage streaming middleware"
  [admin]="config storage auth middleware nostr"
  [p2p]="config storage torrent tracker dht"
  [peer]="catalog storage torrent"
  [metrics]="config"
  [sweep]="config storage"
  [account]="auth config middleware storage"
  [api]="account admin auth blossom catalog config dht metrics middleware nostr p2p peer profile proxy storage streaming torrent tracker transcoding webseed"
  [cli]="config nostr"
  [app]="account api admin auth blossom cluster config dht metrics middleware nostr p2p peer proxy storage streaming sweep torrent tracker transcoding web webseed cli"
)

fail=0
for dir in */; do
  pkg=${dir%/}
  if [[ $platform != *" $pkg "* && -z ${allowed[$pkg]+x} ]]; then
    echo "check-layers: src/$pkg is neither a platform folder nor a package listed in scripts/check-layers.sh"
    fail=1
    continue
  fi
  while IFS=: read -r file line inc; do
    target=${inc#*\"}; target=${target%%/*}
    [[ $target == "$pkg" ]] && continue
    if [[ $platform == *" $pkg "* ]]; then
      [[ $platform == *" $target "* ]] && continue
      echo "check-layers: platform file src/$file:$line includes the package header $target/"
      fail=1
    else
      [[ $platform == *" $target "* || " ${allowed[$pkg]} " == *" $target "* ]] && continue
      echo "check-layers: src/$file:$line: $pkg may not include $target/ (allowed: ${allowed[$pkg]:-none})"
      fail=1
    fi
  done < <(grep -rHn --include='*.h' --include='*.cpp' -E '^#include "[a-z_0-9]+/' "$dir" || true)
done

# The metadata database, its SQL and content paths stay inside storage.
if hits=$(grep -rnE 'storage/db\.h|storage::DB\b|GetDB\(\)|storage/fs\.h' --include='*.h' --include='*.cpp' . | grep -v '^./storage/'); then
  echo "check-layers: the metadata database is reached outside storage:"
  echo "$hits"
  fail=1
fi
exit $fail
