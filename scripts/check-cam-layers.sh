#!/usr/bin/env bash
# Checks that the files of peers/ipcam-sim include one another only downward, in the
# order of the layers its README draws: each file may include its own header and the
# headers of files listed before it. Prints each include that points up (or a file not in
# the list) and exits 1 if there is one. Includes from outside the folder (../shared,
# the service's headers) are not its concern.
# Usage: scripts/check-cam-layers.sh [source tree, default: this one]
set -euo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/..}" && pwd)
DIR=peers/ipcam-sim

# From the ground up, a layer per line.
LAYERS=(
  "cam_log relay_addr options"       # log and flags
  "session_table context"            # the records and the shared state
  "p2p_out settings_store"           # what goes on the wire, the settings
  "session relay_out"                # the channels and their dialogue
  "media_source rtsp_server relay"   # the encoder, RTSP and the relay packets
  "registrar server_link"            # the rendezvous servers and the relay link
  "camera main"                      # the poll loop and the program
)
ORDER=()
for layer in "${LAYERS[@]}"; do
  read -ra names <<<"$layer"
  ORDER+=("${names[@]}")
done

rank() {
  local i
  for i in "${!ORDER[@]}"; do
    [[ ${ORDER[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
cd "$ROOT/$DIR"
for file in *.cpp *.h; do
  unit=${file%.*}
  from=$(rank "$unit")
  if ((from < 0)); then
    echo "$DIR/$file: a file that is not in the list of layers"
    bad=1
    continue
  fi
  while IFS=: read -r line text; do
    to=${text#*\"}
    to=${to%%.h\"*}
    [[ $to == "$unit" ]] && continue
    r=$(rank "$to")
    if ((r < 0 || r >= from)); then
      echo "$DIR/$file:$line: $unit includes $to: $text"
      bad=1
    fi
  done < <(grep -n '^#include "[a-z_0-9]*\.h"' "$file" || true)
done
((bad == 0)) && echo "layers: every include of $DIR points down"
exit "$bad"
