#!/usr/bin/env bash
# End to end: Kestrum manages a real userspace wg0 inside network namespaces that this test
# creates and always removes, and real clients bring up the documents it hands out.
# Usage: tunnel_test.sh /path/to/kestrum. Exits 77 (skipped) without root or namespaces.
set -uo pipefail

readonly SKIPPED=77
readonly WG_PORT=51820
readonly API_PORT=8080
readonly PING_WAIT=40 # seconds; a re-added peer is reached only after the client's rekey timeout

T0=$SECONDS
step() { printf '[e2e %3ds] %s\n' "$((SECONDS - T0))" "$*"; }

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 /path/to/kestrum" >&2
  exit 2
fi
KESTRUM=$(realpath "$1")
LIB=$(dirname "$(realpath "$0")")/../../scripts/lib
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/netns.sh
source "$LIB/netns.sh"
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/kestrum.sh
source "$LIB/kestrum.sh"

if [ "$(id -u)" -ne 0 ]; then
  step "skipped: needs root"
  exit "$SKIPPED"
fi
RUN=kestrum-e2e-$$
if ! ip netns add "$RUN-probe" 2>/dev/null; then
  step "skipped: network namespaces cannot be created here"
  exit "$SKIPPED"
fi
ip netns del "$RUN-probe"
if ! unshare --mount true 2>/dev/null; then
  step "skipped: mount namespaces cannot be created here"
  exit "$SKIPPED"
fi

for tool in wg wg-quick wireguard-go nft curl nsenter ping sqlite3; do
  command -v "$tool" >/dev/null || { step "FAIL: $tool is missing (bash scripts/install-deps.sh)"; exit 1; }
done
[ -c /dev/net/tun ] || { step "FAIL: /dev/net/tun is missing"; exit 1; }

SRV=$RUN-srv # the VPN server with wg0 and Kestrum
CA=$RUN-ca   # client A, on link a
CB=$RUN-cb   # client B, on link b
TMP=$(mktemp -d /tmp/kestrum-e2e.XXXXXX)
STATE=$TMP/server # Kestrum's working directory
KPID=
NEW_RUN_DIRS=$(netns_absent_run_dirs)

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$KPID" ]; then kill "$KPID" 2>/dev/null; fi
  netns_destroy "$SRV" "$CA" "$CB"
  # shellcheck disable=SC2086
  netns_remove_run_dirs $NEW_RUN_DIRS
  rm -rf "$TMP"
  step "cleaned up: namespaces, /etc/netns entries, processes, $TMP ${NEW_RUN_DIRS//$'\n'/ }"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  step "FAIL: $*"
  if [ -f "$STATE/kestrum.log" ]; then
    echo "---- last lines of the Kestrum log ----"
    tail -n 40 "$STATE/kestrum.log"
  fi
  kestrum_tail_logs "$TMP"
  exit 1
}

ULA=$(netns_random_ula)
SERVER_TUN=$ULA:c::1 # server's tunnel address; the pool is the same /64
ENDPOINT="[$ULA:a::1]:$WG_PORT"

# --- the world --------------------------------------------------------------------------------

step "namespaces $SRV, $CA, $CB; links $ULA:a::/64 and $ULA:b::/64"
{ mkdir -p "$STATE" "$TMP/ca" "$TMP/cb" && chmod 700 "$TMP/ca" "$TMP/cb"; } || fail "temp dirs"
for ns in "$SRV" "$CA" "$CB"; do netns_create "$ns" || fail "creating namespace $ns"; done
netns_link "$SRV" to-a "$ULA:a::1/64" "$CA" uplink "$ULA:a::2/64" || fail "link a"
netns_link "$SRV" to-b "$ULA:b::1/64" "$CB" uplink "$ULA:b::2/64" || fail "link b"
ip -n "$CB" route add "$ULA:a::/64" via "$ULA:b::1" || fail "route from client B to the endpoint"

step "server wg0: $SERVER_TUN/64, port $WG_PORT, config in /etc/netns/$SRV/wireguard"
SAVED=/etc/netns/$SRV/wireguard/wg0.conf
netns_wg_server_conf "$SRV" "$SERVER_TUN/64" "$WG_PORT" "$STATE/server_public.key" ||
  fail "writing the server configuration"
netns_start_side "$SRV" SRV_PID || fail "server side"
netns_start_side "$CA" CA_PID || fail "client A side"
netns_start_side "$CB" CB_PID || fail "client B side"
netns_wg_up "$SRV_PID" wg0 >"$TMP/wg-quick-server.log" 2>&1 || fail "wg-quick up on the server"
netns_in "$SRV_PID" wg show wg0 >/dev/null || fail "server wg0 not reachable with wg"

TOKEN=$(netns_random_hex 24)
AES_KEY=$(netns_random_hex 16) # 32 hexadecimal characters: a 32-byte key
printf 'Authorization: Bearer %s\n' "$TOKEN" >"$TMP/auth.header"
write_conf() {
  kestrum_write_conf "$STATE/test.conf" auth_token="$TOKEN" \
    server_public_key_path="$STATE/server_public.key" database_path="$STATE/kestrum.db" \
    network_ipv6="$ULA:c::/64" endpoint="$ENDPOINT" aes_256_secret_key="$1" log_level=debug \
    port="$API_PORT"
}
write_conf "$AES_KEY" || fail "writing test.conf"

# --- helpers ----------------------------------------------------------------------------------

start_kestrum() {
  nsenter --target "$SRV_PID" --mount --net --wd="$STATE" -- \
    env -u WG_PROCESS_FOREGROUND "$KESTRUM" >>"$STATE/kestrum.log" 2>&1 </dev/null &
  KPID=$!
  kestrum_wait_ready "$KPID" "http://[::1]:$API_PORT/" netns_in "$SRV_PID" ||
    fail "Kestrum exited during start-up or did not answer within 10 s"
}

stop_kestrum() {
  kill "$KPID" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$KPID" 2>/dev/null || { wait "$KPID" 2>/dev/null; KPID=; return 0; }
    sleep 0.1
  done
  fail "Kestrum did not stop within 10 s"
}

# api METHOD PATH OUT: prints the status code; the body goes to OUT, the headers to OUT.headers.
api() {
  netns_in "$SRV_PID" curl -sS -g --max-time 60 -X "$1" -H @"$TMP/auth.header" \
    -D "$3.headers" -o "$3" -w '%{http_code}' "http://[::1]:$API_PORT$2"
}

expect_status() { # METHOD PATH OUT WANT
  local got
  got=$(api "$1" "$2" "$3") || fail "$1 $2: curl failed"
  [ "$got" = "$4" ] || fail "$1 $2: status $got, want $4 (body: $(head -c 200 "$3"))"
}

doc_field() { sed -n "s/^$2 = //p" "$1"; }

# create N VAR: POST /create/N; the document goes to $TMP/doc-N.
create() {
  local doc=$TMP/doc-$1
  expect_status POST "/create/$1" "$doc" 200
  grep -qi '^content-disposition: attachment; filename="wg0.conf"' "$doc.headers" ||
    fail "create $1: no attachment header"
  [ "$(head -n 1 "$doc")" = "[Interface]" ] || fail "create $1: not a configuration document"
  [ "$(doc_field "$doc" Endpoint)" = "$ENDPOINT" ] || fail "create $1: wrong endpoint"
  [ "$(doc_field "$doc" AllowedIPs)" = "::/0" ] || fail "create $1: wrong AllowedIPs"
  case $(doc_field "$doc" Address) in
    "$ULA":c::*/128) ;;
    *) fail "create $1: address $(doc_field "$doc" Address) not from the pool" ;;
  esac
}

doc_pub() { doc_field "$TMP/doc-$1" PrivateKey | wg pubkey; }
doc_addr() { doc_field "$TMP/doc-$1" Address; }

KESTRUM_SAVED=$SAVED
kestrum_peer_of() { echo "$(doc_pub "$1") $(doc_addr "$1")"; }
kestrum_wg_allowed_ips() { netns_in "$SRV_PID" wg show wg0 allowed-ips; }
expect_peer() { kestrum_expect_peer "$@"; }
expect_no_peer() { kestrum_expect_no_peer "$@"; }

db_query() { sqlite3 "$STATE/kestrum.db" "$1"; }

# client_up PID N DIR: brings client N's document up as wg0 in the side of holder PID.
client_up() {
  (umask 077 && cp "$TMP/doc-$2" "$3/wg0.conf") || fail "copying document $2"
  netns_wg_up "$1" "$3/wg0.conf" >>"$TMP/wg-quick-clients.log" 2>&1 ||
    fail "wg-quick up of client $2's document"
}

tunnel_ping() { netns_in "$1" ping -c 1 -W 1 "$SERVER_TUN" >/dev/null 2>&1; }

wait_ping() { # PID LABEL
  local t=$SECONDS
  while ! tunnel_ping "$1"; do
    ((SECONDS - t < PING_WAIT)) || fail "$2: no ping through the tunnel within $PING_WAIT s"
    sleep 0.2
  done
  step "  $2: ping through the tunnel after $((SECONDS - t)) s"
}

expect_no_ping() { # PID LABEL
  netns_in "$1" ping -c 3 -i 0.3 -W 1 "$SERVER_TUN" >/dev/null 2>&1 &&
    fail "$2: the tunnel still answers"
  step "  $2: no answer through the tunnel, as expected"
}

# --- the scenario -----------------------------------------------------------------------------

step "starting Kestrum in $SRV"
start_kestrum

step "POST /create/1 (client A)"
create 1
expect_peer 1 "after create"
client_up "$CA_PID" 1 "$TMP/ca"
wait_ping "$CA_PID" "client A"

step "POST /create/2 (client B)"
create 2
[ "$(doc_addr 1)" != "$(doc_addr 2)" ] || fail "clients 1 and 2 got the same address"
expect_peer 2 "after create"
client_up "$CB_PID" 2 "$TMP/cb"
wait_ping "$CB_PID" "client B"

step "PATCH /disable/1"
expect_status PATCH /disable/1 "$TMP/out" 200
expect_no_peer 1 "after disable"
expect_peer 2 "after disabling client 1"
[ "$(db_query 'SELECT is_enabled FROM client WHERE vpn_id = 1')" = 0 ] || fail "client 1 not stored disabled"
expect_no_ping "$CA_PID" "client A"
wait_ping "$CB_PID" "client B"
expect_status GET /config/1 "$TMP/config-1" 200
cmp -s "$TMP/config-1" "$TMP/doc-1" || fail "GET /config/1 of a disabled client differs from its creation"

step "PATCH /enable/1"
expect_status PATCH /enable/1 "$TMP/out" 200
expect_peer 1 "after enable"
[ "$(db_query 'SELECT is_enabled FROM client WHERE vpn_id = 1')" = 1 ] || fail "client 1 not stored enabled"
wait_ping "$CA_PID" "client A"
wait_ping "$CB_PID" "client B"

step "key rotation on the populated database"
SEALED_BEFORE=$(db_query 'SELECT group_concat(hex(private_key)) FROM client ORDER BY id')
stop_kestrum
NEW_KEY=$(netns_random_hex 16)
netns_in "$SRV_PID" sh -c "cd \"\$1\" && exec \"\$2\" -rotate-aes-key \"\$3\"" sh "$STATE" "$KESTRUM" "$NEW_KEY" \
  >>"$STATE/kestrum.log" 2>&1 || fail "the rotation run failed"
tail -n 1 "$STATE/kestrum.log" | grep -q "Rotation complete with no error" || fail "no rotation success line"
[ "$(db_query 'SELECT group_concat(hex(private_key)) FROM client ORDER BY id')" != "$SEALED_BEFORE" ] ||
  fail "the sealed keys did not change"
write_conf "$NEW_KEY" || fail "writing test.conf with the new key"
step "restarting Kestrum with the new key"
start_kestrum
for n in 1 2; do
  expect_status GET "/config/$n" "$TMP/config-$n" 200
  cmp -s "$TMP/config-$n" "$TMP/doc-$n" || fail "GET /config/$n after the rotation differs from its creation"
done
expect_peer 1 "after the restart"
expect_peer 2 "after the restart"
wait_ping "$CA_PID" "client A"
wait_ping "$CB_PID" "client B"

step "DELETE /delete/1"
expect_status DELETE /delete/1 "$TMP/out" 200
expect_no_peer 1 "after delete"
[ "$(db_query 'SELECT count(*) FROM client WHERE vpn_id = 1')" = 0 ] || fail "client 1's row is still stored"
expect_status GET /config/1 "$TMP/out" 500
expect_no_ping "$CA_PID" "client A"
wait_ping "$CB_PID" "client B"

step "POST /create/3 after the rotation takes the freed address; client A's side brings it up"
create 3
[ "$(doc_addr 3)" = "$(doc_addr 1)" ] || fail "client 3 got $(doc_addr 3), not the freed $(doc_addr 1)"
expect_peer 3 "after create"
netns_in "$CA_PID" wg-quick down "$TMP/ca/wg0.conf" >>"$TMP/wg-quick-clients.log" 2>&1 ||
  fail "wg-quick down of client A"
client_up "$CA_PID" 3 "$TMP/ca"
wait_ping "$CA_PID" "client C"
expect_status GET /config/3 "$TMP/config-3" 200
cmp -s "$TMP/config-3" "$TMP/doc-3" || fail "GET /config/3 differs from its creation"
wait_ping "$CB_PID" "client B"
[ "$(db_query 'SELECT count(*) FROM client')" = 2 ] || fail "want 2 stored clients"


step "a burst of 24 concurrent creations shares saves; wg0 and the saved file equal the table"
# shellcheck disable=SC2016 # expanded by the inner bash, from its arguments
netns_in "$SRV_PID" bash -c '
  for i in $(seq 100 123); do
    curl -s -g --max-time 120 -o /dev/null -w "%{http_code}\n" -X POST -H @"$1" "http://[::1]:$2/create/$i" &
  done
  wait' _ "$TMP/auth.header" "$API_PORT" >"$TMP/burst.statuses"
[ "$(grep -c '^200$' "$TMP/burst.statuses")" = 24 ] ||
  fail "burst: answers $(sort "$TMP/burst.statuses" | uniq -c | tr '\n' ' ')"
kestrum_table_peers "$STATE/kestrum.db" >"$TMP/table.peers"
kestrum_wg_allowed_ips | kestrum_wg_peers >"$TMP/wg0.peers"
kestrum_saved_peers "$SAVED" >"$TMP/saved.peers"
[ "$(wc -l <"$TMP/table.peers")" = 26 ] || fail "want 26 enabled clients, have $(wc -l <"$TMP/table.peers")"
cmp -s "$TMP/table.peers" "$TMP/wg0.peers" || fail "wg0's peers differ from the table's enabled clients"
cmp -s "$TMP/table.peers" "$TMP/saved.peers" || fail "the saved wg0.conf differs from the table's enabled clients"
wait_ping "$CA_PID" "client C"
wait_ping "$CB_PID" "client B"

step "the log holds no secret"
for n in 1 2 3; do
  grep -qF "$(doc_field "$TMP/doc-$n" PrivateKey)" "$STATE/kestrum.log" && fail "client $n's private key is in the log"
done
grep -qF "$TOKEN" "$STATE/kestrum.log" && fail "the token is in the log"
grep -qF "$AES_KEY" "$STATE/kestrum.log" && fail "the old AES key is in the log"
grep -qF "$NEW_KEY" "$STATE/kestrum.log" && fail "the new AES key is in the log"

step "PASS in $((SECONDS - T0)) s"
