#!/usr/bin/env bash
# Checks that every folder of src/ includes only its own headers, those of the folders
# below it and the public header, so the layers of the service stay as the README's
# "How the code is laid out" draws them. Prints each include that points upward (or at
# a folder not in the list) and exits 1 if there is one.
# Usage: scripts/check-layers.sh [source tree, default: this one]
set -euo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd)  # absolute: the checks below run from src/

# From the ground up; a folder may use the ones before it.
LAYERS=(pomrex platform wire core viewer rendezvous transport p2p media settings relay service)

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
# The public headers stand on nothing of the service: a header under include/ includes
# only headers under include/ (quoted, from its own folder or from include/) and system
# headers (angled, naming no folder or file of src/); an installed header includes only
# installed ones, so that it compiles where it is installed.
installed=$(grep -o 'install(FILES [^)]*include/[^)]*DESTINATION' "$ROOT"/cmake/*.cmake "$ROOT"/CMakeLists.txt 2>/dev/null |
  grep -o 'include/[^ ]*\.h' || true)
while IFS= read -r header; do
  rel=${header#"$ROOT"/}
  here=$(dirname "$header")
  while IFS=: read -r line text; do
    name=${text#*[\"<]}
    name=${name%%[\">]*}
    if [[ $text == *'"'* ]]; then
      if [[ -f $here/$name ]]; then target=$here/$name
      elif [[ -f $ROOT/include/$name ]]; then target=$ROOT/include/$name
      else
        echo "$rel:$line: includes a header that is not public: $text"
        bad=1
        continue
      fi
      target_rel=$(realpath --relative-to="$ROOT" "$target")
      if grep -qx "$rel" <<<"$installed" && ! grep -qx "$target_rel" <<<"$installed"; then
        echo "$rel:$line: an installed header includes one that is not installed: $text"
        bad=1
      fi
    elif [[ -e $ROOT/src/$name || -d $ROOT/src/${name%%/*} && $name == */* ]]; then
      echo "$rel:$line: includes a header of the service: $text"
      bad=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$header" || true)
done < <(find "$ROOT/include" -name '*.h' | sort)
((bad == 0)) && echo "layers: every include of src/ points down (${LAYERS[*]})"
# The camera simulator keeps layers of its own.
bash "$ROOT/scripts/check-cam-layers.sh" "$ROOT" || bad=1
exit "$bad"
