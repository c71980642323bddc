#!/usr/bin/env bash
# Builds an optimised Quenlow, makes `quenlow` a command on PATH (a link in /usr/local/bin, or
# ~/.local/bin when that is not writable) and runs it on the shipped configuration (or the
# arguments given).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUENLOW_TESTS=OFF >/dev/null
cmake --build build --target quenlow -j"$(nproc)"
bin=$(pwd)/build/quenlow
for dir in /usr/local/bin "$HOME/.local/bin"; do
  if { [ -d "$dir" ] || mkdir -p "$dir" 2>/dev/null; } && [ -w "$dir" ]; then
    ln -sf "$bin" "$dir/quenlow"
    case ":$PATH:" in *":$dir:"*) ;; *) echo "Add $dir to PATH to run quenlow from anywhere" >&2 ;; esac
    break
  fi
done
if [ $# -eq 0 ]; then set -- -config configs/config.yaml; fi
exec "$bin" "$@"
