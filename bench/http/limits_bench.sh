#!/usr/bin/env bash
# The service's limits at full size, with the real constants: 1,000 callers
# without the token that each send 960 KiB of a request head that never ends,
# then 2,000 connections that say nothing more. Prints resident memory, how
# soon the connections are closed, the latency of a caller with the token
# meanwhile, and descriptors and threads before and after. Run as root; takes
# about three minutes (the idle limit is two).
#   bench/http/limits_bench.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
KESTRUM=$BUILD/kestrum
FLOOD=$BUILD/bench/flood
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/kestrum.sh
source "$HERE/../../scripts/lib/kestrum.sh"

TMP=$(mktemp -d /tmp/kestrum-limits.XXXXXX)
KPID=
cleanup() {
  if [ -n "$KPID" ]; then kill "$KPID" 2>/dev/null || true; wait "$KPID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

mkdir -p "$TMP/tools" "$TMP/kestrum"
printf '#!/bin/sh\nexit 0\n' >"$TMP/tools/wg"
printf '#!/bin/sh\nexit 0\n' >"$TMP/tools/wg-quick"
chmod 755 "$TMP/tools/wg" "$TMP/tools/wg-quick"
printf 'c2VydmVyLXB1YmxpYy1rZXktZm9yLWJlbmNobWFyazA=' >"$TMP/kestrum/server.pub"
TOKEN=limits-bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
PORT=$((20000 + RANDOM % 30000))
kestrum_write_conf "$TMP/kestrum/test.conf" auth_token="$TOKEN" \
  server_public_key_path="$TMP/kestrum/server.pub" database_path="$TMP/kestrum/kestrum.db" \
  network_ipv6=fd00::/64 endpoint="[fd00::1]:51820" \
  aes_256_secret_key="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" log_level=info port="$PORT"
(cd "$TMP/kestrum" && PATH="$TMP/tools:$PATH" exec "$KESTRUM" >"$TMP/kestrum.log" 2>&1) &
KPID=$!
kestrum_wait_ready "$KPID" "http://127.0.0.1:$PORT/" || { tail -n 5 "$TMP/kestrum.log" >&2; exit 1; }
curl -sf -o /dev/null -X POST -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/create/1"

echo "== limits for callers without the token (real constants)"
"$FLOOD" heads "$PORT" "$KPID" "$TOKEN"
"$FLOOD" idle "$PORT" "$KPID" "$TOKEN"
