# shellcheck shell=bash
# What the settings scripts share, on top of play_lib.sh (which it sources): the camera's
# first values, the viewer's settings command and the checks of its output. Files named
# in SETTINGS_FAIL_LOGS are shown with a failed check too. A settings script starts with
#
#   source "$(dirname "${BASH_SOURCE[0]}")/settings_lib.sh"
#   settings_e2e_init "$@"     # or, on the NAT testbed (relay_lib.sh), settings_natbed_init

# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"

SETTINGS_FAIL_LOGS=()

# settings_e2e_init BUILD_DIR: a private network namespace (e2e_init), then settings_prepare.
settings_e2e_init() {
  e2e_init "$@"
  settings_prepare "$@"
}

# settings_natbed_init BUILD_DIR: the NAT testbed's clean-up (natbed_e2e_init, from
# nat_testbed.sh), then settings_prepare.
settings_natbed_init() {
  natbed_e2e_init "$@"
  settings_prepare "$@"
}

# settings_prepare BUILD_DIR: the play peers (play_init), $OUT the stem of the viewer's
# outputs, and $FILE the camera's settings file with its first values.
settings_prepare() {
  play_init "$@"
  # shellcheck disable=SC2034  # read by the settings scripts
  OUT=$E2E_TMP/out
  FILE=$E2E_TMP/cam.settings
  settings_file "$FILE"
}

# settings_file FILE: the camera's settings file with its first values.
settings_file() {
  cat >"$1" <<'EOF2'
setting4=352
setting5=288
bitrate=128
setting7=12
setting18=1
setting19=2
setting69=3
text14=first
text15=second
EOF2
}

# settings OUT VERB ID ARG...: pomrex-viewer settings VERB ID with the camera password.
settings() {
  local out=$1 verb=$2 id=$3
  shift 3
  e2e_viewer "$out" settings "$verb" "$id" "$PLAY_PASSWORD" "$@"
}

# check_values DESC OUT NAME=VALUE...: OUT holds each line NAME=VALUE.
check_values() {
  local desc=$1 out=$2 kv missing=()
  shift 2
  for kv in "$@"; do grep -qx -- "$kv" "$out" || missing+=("$kv"); done
  if ((${#missing[@]} == 0 && E2E_RC == 0)); then
    e2e_pass "$desc"
  else
    e2e_fail "$desc (status $E2E_RC, missing: ${missing[*]})" "$out" "$out.err" "$(play_svc)" \
      ${SETTINGS_FAIL_LOGS[@]+"${SETTINGS_FAIL_LOGS[@]}"}
  fi
}

# check_code DESC OUT CODE: the viewer printed a failed reply with CODE (status 5).
check_code() {
  local desc=$1 out=$2 code=$3
  if ((E2E_RC == 5)) && grep -q "failed: code $code " "$out"; then
    e2e_pass "$desc"
  else
    e2e_fail "$desc (status $E2E_RC)" "$out" "$out.err" "$(play_svc)" \
      ${SETTINGS_FAIL_LOGS[@]+"${SETTINGS_FAIL_LOGS[@]}"}
  fi
}
