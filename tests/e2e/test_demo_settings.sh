#!/usr/bin/env bash
# scripts/demo.sh with settings that cannot work: each gets one line on standard error
# naming the setting and ends with status 2 before anything is installed or built,
# started from the scripts folder as from anywhere else.
#
# Usage: bash tests/e2e/test_demo_settings.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_init "$@"
SCRIPTS=$(readlink -f "$(dirname "$E2E_SCRIPT")/../../scripts")
touch "$E2E_TMP/a-file"

# Each case: a name, the setting's name the line must carry, then the environment.
CASES=(
  "PLAY_SECONDS not a number|PLAY_SECONDS|PLAY_SECONDS=abc"
  "PLAY_SECONDS zero|PLAY_SECONDS|PLAY_SECONDS=0"
  "PLAY_SECONDS negative|PLAY_SECONDS|PLAY_SECONDS=-3"
  "PLAY_SECONDS past an hour|PLAY_SECONDS|PLAY_SECONDS=3601"
  "FRAME in a missing folder|FRAME|FRAME=$E2E_TMP/missing/frame.png"
  "FRAME a folder|FRAME|FRAME=$E2E_TMP"
  "BUILD a file|BUILD|BUILD=$E2E_TMP/a-file"
  "RELAY neither 0 nor 1|RELAY|RELAY=yes"
)
for c in "${CASES[@]}"; do
  IFS='|' read -r name setting assignment <<<"$c"
  out=$E2E_TMP/out.$setting
  # From inside scripts/, as ./demo.sh: the path the demo re-runs itself by is its own.
  (cd "$SCRIPTS" && env BUILD="$E2E_TMP/build" "$assignment" ./demo.sh >"$out" 2>"$out.err")
  rc=$?
  e2e_check_rc "$name: status 2" 2 "$rc" "$out" "$out.err"
  if [[ $(e2e_line_count "$out.err") == 1 && ! -s $out ]] && e2e_has_line "$out.err" "demo: " "$setting"; then
    e2e_pass "$name: one line that names $setting"
  else
    e2e_fail "$name: one line that names $setting" "$out" "$out.err"
  fi
done
e2e_check "nothing was built for a bad setting" test ! -e "$E2E_TMP/build"

e2e_finish
