#!/usr/bin/env bash
# Checks that every folder of src/ includes only its own headers, those of the folders
# below it and the public header, so the layers of the service stay as the README's
# "How the code is laid out" draws them. Prints each include that points upward (or at
# a folder not in the list) and exits 1 if there is one.
# Usage: scripts/check-layers.sh [source tree, default: this one]
set -euo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd)  # absolute: the checks below run from src/

# From the ground up; a folder may use the ones before it.
LAYERS=(pomrex platform wire core viewer rendezvous p2p media tunnel service)

rank() {
  local i
  for i in "${!LAYERS[@]}"; do
    [[ ${LAYERS[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
cd "$ROOT/src"
for dir in */; do
  dir=${dir%/}
  from=$(rank "$dir")
  if ((from < 0)); then
    echo "src/$dir: a folder that is not in the list of layers"
    bad=1
    continue
  fi
  while IFS=: read -r file line text; do
    to=${text#*\"}
    to=${to%%/*}
    [[ $to == "$dir" ]] && continue
    r=$(rank "$to")
    if ((r < 0 || r > from)); then
      echo "src/$file:$line: $dir includes $to: $text"
      bad=1
    fi
  done < <(grep -Hn '^#include "[a-z_0-9]*/' "$dir"/*.cpp "$dir"/*.h 2>/dev/null || true)
done
# The public header stands on nothing of the service.
if grep -Hn '^#include "' "$ROOT"/include/pomrex/*.h | grep -v '"pomrex/'; then bad=1; fi
((bad == 0)) && echo "layers: every include of src/ points down (${LAYERS[*]})"
# The camera simulator keeps layers of its own.
bash "$ROOT/scripts/check-cam-layers.sh" "$ROOT" || bad=1
exit "$bad"
