#!/usr/bin/env bash
# Viewer authentication end to end: pomrex-viewer sends the authentication request
# (type 192) to pomrexd, which sends one 88-byte request to port 27537 of each of its two
# rendezvous servers (p2pd-sim on 127.0.0.1 and 127.0.0.2); nobody answers it, so the
# retransmission check resends it three times to the last server, then closes the window.
#
# Usage: bash tests/e2e/test_rendezvous_auth.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/rendezvous_lib.sh"
e2e_init "$@"
rdv_init "$@"
OUT=$E2E_TMP/out

rdv_sim auth1 127.0.0.1
rdv_sim auth2 127.0.0.2
A=$(e2e_output auth1)
B=$(e2e_output auth2)
RDV_EVIDENCE=("$A" "$B")

mkdir -p "$E2E_TMP/pf"
LOG=$E2E_TMP/pf/3g_debug.txt
e2e_start svc "$POMREXD" --program-files "$E2E_TMP/pf" --log-sinks 0x2 --log-categories 0xffffffff \
  --p2pd-host 127.0.0.1 --p2pd-host 127.0.0.2 --stun-server 127.0.0.1
if ! e2e_wait_port udp 127.0.0.1 6037; then
  e2e_fail "pomrexd binds its viewer link" "$(e2e_output svc)" "$LOG"
  e2e_finish
fi

# auth_lines FILE: the viewer-authentication requests FILE's server received.
auth_lines() { rdv_count "$1" "auth port=27537 " "len=88 ver=1 magic=0x55"; }

e2e_viewer "$OUT.auth" auth --window 0 --value "token-0123456789" \
  --var 0xC1=t:first-text --var 0xC2=t:second --var 0xC3=t:twenty-bytes-exactly --wait 0
e2e_check_rc "the viewer sends the authentication request" 0 "$E2E_RC" "$OUT.auth" "$OUT.auth.err"

b_has_four() { (($(auth_lines "$B") >= 4)); }
if e2e_poll 10 b_has_four; then
  e2e_pass "the second server gets the request and its three resends"
else
  e2e_fail "the second server gets the request and its three resends" "$A" "$B" "$LOG"
fi
# A fifth would come a second after the fourth: listen past that.
sleep 1.5
e2e_check "the first server got it once (resends go to the last server only)" test "$(auth_lines "$A")" = 1
e2e_check "the second server got it four times in all" test "$(auth_lines "$B")" = 4

FIELDS='auth="token-0123456789" c1="first-text" c2="second" c3="twenty-bytes-exactly"'
rdv_check_count "the first server's request carries the viewer's four texts" 1 "$A" "auth port=27537 " "$FIELDS"
rdv_check_count "every resend carries them too" 4 "$B" "auth port=27537 " "$FIELDS"
hexes=$(grep -h '^auth port=27537 ' "$A" "$B" | sed 's/.* hex=//' | sort -u | wc -l)
e2e_check "all five datagrams are the same packet" test "$hexes" = 1

e2e_check "the tries exhausted, the service closes the window" e2e_wait_log "$LOG" "CloseWindowInfo 0 OK!" 5
e2e_stop svc

# The operation alone, from rendezvous-probe: one send to each server, the entry armed
# for three resends a second apart.
rdv_probe "$OUT.probe" --p2pd 127.0.0.1 --p2pd 127.0.0.2 auth --value v1 --c1 c-one --c3 c-three
rdv_expect "the request went to both servers; peer is the second" "$OUT.probe" auth \
  rv=0 len=88 peer=127.0.0.2:27537 retx=3
has_probe_request() { [[ $(rdv_count "$1" 'auth port=27537 ' 'auth="v1" c1="c-one" c2="" c3="c-three"') == 1 ]]; }
for f in "$A" "$B"; do
  e2e_check "$(basename "$f" .log) got the probe's request once" e2e_poll 5 has_probe_request "$f"
done
rdv_probe "$OUT.empty" auth --value v2
rdv_expect "with no rendezvous server known it fails (-1)" "$OUT.empty" auth rv=-1 len=0

e2e_finish
