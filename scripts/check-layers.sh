#!/usr/bin/env bash
# Fails when the layers of src/ are crossed: a platform folder (http, json, log, crypto, util)
# including a package header, a package including another package that its line below does not
# list, a line listing a package that is not included, code outside storage reaching a storage
# engine or the metadata database, or an include that leaves src/. Every include form counts:
# "pkg/x.h", <pkg/x.h> (when src/ has it) and paths relative to the including file ("x.h",
# "../pkg/x.h"), resolved the way the compiler does.
#
# Usage: check-layers.sh [SRC_DIR]   (default: the src/ beside this script)
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
cd "$src"

platform=" http json log crypto util "
# Which other packages each package includes (platform folders are always allowed); exactly
# those: an entry the code does not use fails too, so the lines stay a map of the code.
declare -A allowed=(
  [account]="auth config middleware storage"
  [admin]="auth config middleware nostr storage"
  [api]="account admin auth catalog config dht metrics middleware nostr p2p peer profile storage streaming torrent tracker transcoding upload webseed"
  [app]="admin api blossom catalog cluster config dht metrics middleware nostr peer storage sweep transcoding web webseed"
  [auth]="nostr storage"
  [blossom]="catalog config middleware nostr proxy storage streaming upload"
  [catalog]="storage streaming torrent"
  [cli]="nostr"
  [cluster]="auth config dht middleware tracker webseed"  # Redis forms of their shared-state interfaces
  [config]=""
  [dht]="config middleware storage torrent"  # middleware: the per-source query buckets
  [metrics]=""
  [middleware]="auth config"
  [nostr]=""
  [p2p]="config torrent"
  [peer]="catalog storage torrent"
  [profile]="nostr"
  [proxy]="config storage streaming"
  [storage]="config"
  [streaming]=""
  [sweep]="config storage"
  [torrent]=""
  [tracker]="config torrent"
  [upload]="catalog config dht metrics nostr storage streaming torrent transcoding"
  [transcoding]="config storage streaming"
  [web]=""
  [webseed]="catalog middleware storage streaming torrent"
)
# The engines behind storage's interfaces; only storage itself includes them.
engines="storage/(sqlite|postgres|s3|local)/"

fail=0
report() {
  echo "check-layers: $*"
  fail=1
}

# Sets resolved to the path relative to src/ with "." and ".." taken out (a leading ".."
# stays: the path leaves src/).
normalize() {
  local part out=()
  local IFS=/
  for part in $1; do
    case $part in
      '' | .) ;;
      ..) if ((${#out[@]})) && [[ ${out[-1]} != .. ]]; then unset 'out[-1]'; else out+=(..); fi ;;
      *) out+=("$part") ;;
    esac
  done
  resolved="${out[*]}"
}

for dir in */; do
  pkg=${dir%/}
  if [[ $platform != *" $pkg "* && -z ${allowed[$pkg]+x} ]]; then
    report "src/$pkg is neither a platform folder nor a package listed in scripts/check-layers.sh"
  fi
done

declare -A used=()
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'
while IFS= read -r hit; do
  file=${hit%%:*}; rest=${hit#*:}; line=${rest%%:*}; text=${rest#*:}
  [[ $text =~ $include_re ]] || continue
  form=${BASH_REMATCH[1]}; path=${BASH_REMATCH[2]}
  file=${file#./}
  here=.
  [[ $file == */* ]] && here=${file%/*}
  # Quoted includes are looked up beside the including file first, then from src/; angle
  # includes only from src/ (anything else is a system or library header).
  if [[ $form == '"' && -e $here/$path ]]; then
    normalize "$here/$path"
  elif [[ -e $path ]]; then
    normalize "$path"
  else
    continue
  fi
  if [[ $resolved == ../* || $resolved == .. ]]; then
    report "src/$file:$line includes $path, which is outside src/"
    continue
  fi
  [[ $file == */* ]] || continue  # main.cpp, the program on top, may include any package
  pkg=${file%%/*}
  [[ $resolved == */* ]] || { report "src/$file:$line includes $path, which is in no folder of src/"; continue; }
  target=${resolved%%/*}
  if [[ $pkg != storage && $resolved =~ ^$engines ]]; then
    report "src/$file:$line includes the storage engine header $resolved (use the interfaces in storage/)"
  fi
  [[ $target == "$pkg" ]] && continue
  if [[ $platform == *" $pkg "* ]]; then
    [[ $platform == *" $target "* ]] && continue
    report "platform file src/$file:$line includes the package header $resolved"
  elif [[ -n ${allowed[$pkg]+x} ]]; then
    used[$pkg]+=" $target "
    [[ $platform == *" $target "* || " ${allowed[$pkg]} " == *" $target "* ]] && continue
    report "src/$file:$line: $pkg may not include $target/ (allowed: ${allowed[$pkg]:-none})"
  fi
done < <(grep -rHnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include' . || true)

for pkg in "${!allowed[@]}"; do
  [[ -d $pkg ]] || { report "scripts/check-layers.sh lists $pkg, which is not a folder of src/"; continue; }
  for target in ${allowed[$pkg]}; do
    [[ ${used[$pkg]:-} == *" $target "* ]] && continue
    report "scripts/check-layers.sh lets $pkg include $target/, which it does not: remove it from the list"
  done
done

# The metadata database and its handle stay inside storage.
if hits=$(grep -rnE 'storage::DB\b|GetDB\(\)' --include='*.h' --include='*.cpp' . | grep -v '^./storage/'); then
  echo "check-layers: the metadata database is reached outside storage:"
  echo "$hits"
  fail=1
fi
exit $fail
