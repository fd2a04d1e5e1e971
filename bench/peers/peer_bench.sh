#!/usr/bin/env bash
# Shared saves against a real userspace wg0 (wireguard-go) with the real wg and
# wg-quick: for each size, a namespace of its own holds wg0 with that many
# peers, preloaded into Kestrum's table too; the script times one bare
# `wg-quick save wg0`, then 16 and then 64 concurrent creations, and prints
# each as a ratio to the bare save. Afterwards wg0's peers and the saved
# wg0.conf must equal the table's enabled clients. Run as root.
#   peer_bench.sh BUILD_DIR [SIZE...]      (sizes default to 1000 10000)
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SIZE...]" >&2
  exit 2
fi
BUILD=$(realpath "$1")
shift
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(1000 10000)
KESTRUM=$BUILD/kestrum
PRELOAD=$BUILD/bench/preload_peers
for f in "$KESTRUM" "$PRELOAD"; do
  [ -x "$f" ] || { echo "missing $f: build the kestrum and preload_peers targets" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 2; }
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/netns.sh
source "$(dirname "$(realpath "$0")")/../../scripts/lib/netns.sh"
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/kestrum.sh
source "$(dirname "$(realpath "$0")")/../../scripts/lib/kestrum.sh"

readonly API_PORT=8080
RUN=kestrum-pb-$$
TMP=$(mktemp -d /tmp/kestrum-peer-bench.XXXXXX)
NS=
KPID=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$KPID" ]; then kill "$KPID" 2>/dev/null; fi
  if [ -n "$NS" ]; then netns_destroy "$NS"; fi
  rm -rf "$TMP"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

die() {
  echo "peer-bench: $*" >&2
  [ -f "$TMP/kestrum.log" ] && tail -n 20 "$TMP/kestrum.log" >&2
  exit 1
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# creates HOLDER FIRST COUNT: COUNT concurrent creations from inside the namespace;
# prints the wall time in seconds. Any answer but 200 fails the run.
creates() {
  local pid=$1 first=$2 count=$3 t0 t1
  t0=$(now)
  # shellcheck disable=SC2016 # expanded by the inner bash, from its arguments
  netns_in "$pid" bash -c '
    for i in $(seq "$1" "$(($1 + $2 - 1))"); do
      curl -s -g --max-time 600 -o /dev/null -w "%{http_code}\n" -X POST \
        -H "Authorization: Bearer $3" "http://[::1]:$4/create/$i" &
    done
    wait' _ "$first" "$count" "$TOKEN" "$API_PORT" >"$TMP/statuses"
  t1=$(now)
  [ "$(grep -c '^200$' "$TMP/statuses")" = "$count" ] ||
    die "$count creations: answers $(sort "$TMP/statuses" | uniq -c | tr '\n' ' ')"
  elapsed "$t0" "$t1"
}

# metric HOLDER NAME: one sample of the service's /metrics, by its name and labels as written.
metric() {
  netns_in "$1" curl -s -g --max-time 10 -H "Authorization: Bearer $TOKEN" "http://[::1]:$API_PORT/metrics" |
    awk -v n="$2" '$1 == n {print $2}'
}

# The enabled clients of the table, wg0's peers and the saved file's peers, as
# sorted "public_key address" lines; all three must be equal.
check_consistent() {
  local pid=$1 saved=$2
  kestrum_table_peers "$TMP/kestrum.db" >"$TMP/table"
  netns_in "$pid" wg show wg0 allowed-ips | kestrum_wg_peers >"$TMP/wg0"
  kestrum_saved_peers "$saved" >"$TMP/saved"
  cmp -s "$TMP/table" "$TMP/wg0" || die "wg0's peers differ from the table's enabled clients"
  cmp -s "$TMP/table" "$TMP/saved" || die "the saved wg0.conf differs from the table's enabled clients"
  echo "  consistent: $(wc -l <"$TMP/table") enabled clients = wg0's peers = saved wg0.conf"
}

TOKEN=$(netns_random_hex 24)
AES_KEY=$(netns_random_hex 16)
ULA=$(netns_random_ula)
POOL=$ULA:c::/64
echo "== peer changes with the real tools (16 and 64 concurrent creations / one bare save)"
for size in "${SIZES[@]}"; do
  NS=$RUN-$size
  SAVED=/etc/netns/$NS/wireguard/wg0.conf
  rm -f "$TMP/kestrum.db" "$TMP/kestrum.log"
  netns_create "$NS" || die "namespace"
  netns_wg_server_conf "$NS" "$ULA:c::1/64" 51820 "$TMP/server_public.key" || die "wg0.conf"
  "$PRELOAD" "$TMP/kestrum.db" "$size" "$POOL" "$AES_KEY" 1000000 >"$TMP/peers" || die "preload"
  awk '{printf "\n[Peer]\nPublicKey = %s\nAllowedIPs = %s\n", $1, $2}' "$TMP/peers" >>"$SAVED"
  netns_start_side "$NS" HOLDER || die "holder"
  netns_wg_up "$HOLDER" wg0 >"$TMP/wg-quick.log" 2>&1 || die "wg-quick up: $(tail -n 3 "$TMP/wg-quick.log")"
  [ "$(netns_in "$HOLDER" wg show wg0 peers | wc -l)" = "$size" ] || die "wg0 does not hold $size peers"

  kestrum_write_conf "$TMP/test.conf" auth_token="$TOKEN" server_public_key_path="$TMP/server_public.key" \
    database_path="$TMP/kestrum.db" network_ipv6="$POOL" endpoint="[$ULA:a::1]:51820" \
    aes_256_secret_key="$AES_KEY" log_level=info port="$API_PORT" || die "test.conf"
  nsenter --target "$HOLDER" --mount --net --wd="$TMP" -- \
    env -u WG_PROCESS_FOREGROUND "$KESTRUM" >"$TMP/kestrum.log" 2>&1 </dev/null &
  KPID=$!
  KESTRUM_READY_WAIT=20 kestrum_wait_ready "$KPID" "http://[::1]:$API_PORT/" netns_in "$HOLDER" || die "Kestrum did not start"

  best=
  for _ in 1 2 3; do
    t0=$(now)
    netns_in "$HOLDER" wg-quick save wg0 >/dev/null 2>&1 || die "bare save"
    t=$(elapsed "$t0" "$(now)")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  saves0=$(metric "$HOLDER" kestrum_changes_per_save_count)
  c16=$(creates "$HOLDER" 1 16) || exit 1
  saves16=$(metric "$HOLDER" kestrum_changes_per_save_count)
  c64=$(creates "$HOLDER" 101 64) || exit 1
  saves64=$(metric "$HOLDER" kestrum_changes_per_save_count)
  save_time=$(metric "$HOLDER" 'kestrum_tool_run_duration_seconds_sum{tool="wg-quick"}')
  printf '%6d peers: bare save %.2f s; 16 creations %.2f s = %s saves (goal <= 2.5); 64 creations %.2f s = %s saves (goal <= 3)\n' \
    "$size" "$best" "$c16" "$(ratio "$c16" "$best")" "$c64" "$(ratio "$c64" "$best")"
  printf '        the service ran %d saves for the 16, %d for the 64, %.2f s of wg-quick in all\n' \
    "$((saves16 - saves0))" "$((saves64 - saves16))" "$save_time"
  check_consistent "$HOLDER" "$SAVED"

  kill "$KPID" 2>/dev/null
  wait "$KPID" 2>/dev/null
  KPID=
  netns_destroy "$NS"
  NS=
done
