#!/usr/bin/env bash
# Measures a built kestrum over loopback and prints the numbers with their
# ratios; it asserts nothing. Needs root (the service refuses to run
# otherwise), wrk, nginx and curl; scripts/bench.sh installs and builds first.
#
#   bench/http/http_bench.sh BUILD_DIR
#
# 1. GET /config/{vpn_id}: kestrum (log level info, then debug) against nginx
#    serving the same document as a static file, in alternating wrk rounds.
# 2. Creation: sequential POST /create/{vpn_id} against running the two
#    stub tools directly (bench/create_bench).
# 3. Resident memory of the service after start-up and after the loads.
#
# Settings from the environment: ROUNDS (3), DURATION (10s), THREADS (2),
# CONNECTIONS (50), CREATIONS (200), SETTLE (35, seconds to wait for spare
# worker threads to end before the idle reading), PROFILE (1: perf profile of
# one extra kestrum round, when perf is installed).
set -euo pipefail

BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
KESTRUM=$BUILD/kestrum
CREATE_BENCH=$BUILD/bench/create_bench
HERE=$(cd "$(dirname "$0")" && pwd)

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-50}
CREATIONS=${CREATIONS:-200}
SETTLE=${SETTLE:-35}
PROFILE=${PROFILE:-0}

TOKEN=bench-token-5d1c9a7e
VPN_ID=1

TMP=$(mktemp -d /tmp/kestrum-bench.XXXXXX)
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$TMP"
}
trap cleanup EXIT

die() {
  echo "http_bench: $*" >&2
  exit 1
}

# A loopback TCP port that nothing listens on now.
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 30000))
    if [ -z "$(ss -Htln "sport = :$port")" ]; then
      echo "$port"
      return
    fi
  done
}

wait_for_port() {
  local port=$1 pid=$2
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 1
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.05
  done
  return 1
}

stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Stub WireGuard tools that succeed at once.
mkdir -p "$TMP/tools"
printf '#!/bin/sh\nexit 0\n' >"$TMP/tools/wg"
printf '#!/bin/sh\nexit 0\n' >"$TMP/tools/wg-quick"
chmod 755 "$TMP/tools/wg" "$TMP/tools/wg-quick"
export PATH="$TMP/tools:$PATH"

KPORT=$(free_port)
mkdir -p "$TMP/kestrum"
printf 'c2VydmVyLXB1YmxpYy1rZXktZm9yLWJlbmNobWFyazA=' >"$TMP/kestrum/server.pub"

# Starts kestrum at a log level, logging into kestrum-LEVEL.log; sets KPID.
start_kestrum() {
  local level=$1
  cat >"$TMP/kestrum/test.conf" <<EOF
auth_token = $TOKEN
server_public_key_path = $TMP/kestrum/server.pub
database_path = $TMP/kestrum/kestrum.db
network_ipv6 = fd00::/64
endpoint = [fd00::1]:51820
aes_256_secret_key = 0123456789abcdef0123456789abcdef
log_level = $level
port = $KPORT
EOF
  (cd "$TMP/kestrum" && exec "$KESTRUM" >"$TMP/kestrum-$level.log" 2>&1) &
  KPID=$!
  PIDS+=("$KPID")
  wait_for_port "$KPORT" "$KPID" || die "kestrum did not start: $(tail -n 3 "$TMP/kestrum-$level.log")"
}

# One wrk run; prints requests per second. Fails on errors or non-2xx answers.
wrk_rps() {
  local url=$1 out
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -H "Authorization: Bearer $TOKEN" "$url")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    die "wrk saw failed requests at $url"
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

median() { tr ' ' '\n' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Alternating rounds of kestrum and nginx; prints each and the median ratio.
compare_get() {
  local label=$1 k n ks=() ns=()
  for r in $(seq "$ROUNDS"); do
    k=$(wrk_rps "http://127.0.0.1:$KPORT/config/$VPN_ID")
    n=$(wrk_rps "http://127.0.0.1:$NPORT/config/$VPN_ID")
    ks+=("$k")
    ns+=("$n")
    printf 'GET /config (%s) round %d: kestrum %s req/s, nginx %s req/s\n' "$label" "$r" "$k" "$n"
  done
  k=$(echo "${ks[*]}" | median)
  n=$(echo "${ns[*]}" | median)
  awk -v k="$k" -v n="$n" -v l="$label" 'BEGIN {
    printf "GET /config (%s) median: kestrum %.0f req/s, nginx %.0f req/s, ratio kestrum/nginx = %.2f (target >= 0.70)\n", l, k, n, k / n }'
}

echo "== kestrum at $KESTRUM; wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS rounds; $(nproc) cores"

start_kestrum info
sleep 0.5
RSS_START=$(rss_kb "$KPID")
THREADS_START=$(threads_of "$KPID")

code=$(curl -s -o "$TMP/created.conf" -w '%{http_code}' -X POST \
  -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$KPORT/create/$VPN_ID")
[ "$code" = 200 ] || die "POST /create/$VPN_ID answered $code"
code=$(curl -s -o "$TMP/fetched.conf" -w '%{http_code}' \
  -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$KPORT/config/$VPN_ID")
[ "$code" = 200 ] || die "GET /config/$VPN_ID answered $code"
cmp -s "$TMP/created.conf" "$TMP/fetched.conf" || die "the fetched document differs from the created one"

NPORT=$(free_port)
mkdir -p "$TMP/nginx"
cp "$TMP/fetched.conf" "$TMP/nginx/wg0.conf"
sed -e "s|@DIR@|$TMP/nginx|g" -e "s|@PORT@|$NPORT|g" -e "s|@VPN_ID@|$VPN_ID|g" \
  -e "s|@WORKERS@|$(nproc)|g" "$HERE/nginx.conf.in" >"$TMP/nginx/nginx.conf"
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -e "$TMP/nginx/error.log" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_for_port "$NPORT" "$NGINX_PID" || die "nginx did not start: $(tail -n 3 "$TMP/nginx/error.log")"
nginx_head=$(curl -s -D - -o "$TMP/nginx.conf.body" "http://127.0.0.1:$NPORT/config/$VPN_ID")
cmp -s "$TMP/nginx.conf.body" "$TMP/fetched.conf" || die "nginx serves another document"
grep -qi '^Content-Disposition: attachment; filename="wg0.conf"' <<<"$nginx_head" ||
  die "nginx does not send the attachment header"
echo "document: $(wc -c <"$TMP/fetched.conf") bytes, served by both"

compare_get "log level info"
sleep 2
RSS_GET=$(rss_kb "$KPID")
THREADS_GET=$(threads_of "$KPID")

if [ "$PROFILE" = 1 ] && command -v perf >/dev/null; then
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -H "Authorization: Bearer $TOKEN" \
    "http://127.0.0.1:$KPORT/config/$VPN_ID" >/dev/null &
  WRK_PID=$!
  PIDS+=("$WRK_PID")
  sleep 1
  perf record -q -F 999 -g -p "$KPID" -o "$TMP/perf.data" -- sleep 5 >/dev/null 2>&1 || true
  wait "$WRK_PID" || true
  echo "== profile of kestrum under GET /config (self time, top entries)"
  perf report -i "$TMP/perf.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null |
    grep '%' | head -n 25 || true
  echo "== profile (time including callees, top entries)"
  perf report -i "$TMP/perf.data" --children --sort sym --stdio -g none 2>/dev/null |
    grep '%' | head -n 40 || true
fi

"$CREATE_BENCH" "$KPORT" "$TOKEN" 1000 "$CREATIONS"
sleep 2
RSS_CREATE=$(rss_kb "$KPID")
THREADS_CREATE=$(threads_of "$KPID")
sleep "$SETTLE"
RSS_IDLE=$(rss_kb "$KPID")
THREADS_IDLE=$(threads_of "$KPID")

printf 'memory: VmRSS after start-up          %6d kB (%d threads)\n' "$RSS_START" "$THREADS_START"
printf 'memory: VmRSS 2 s after GET load      %6d kB (%d threads)\n' "$RSS_GET" "$THREADS_GET"
printf 'memory: VmRSS 2 s after creations     %6d kB (%d threads)\n' "$RSS_CREATE" "$THREADS_CREATE"
printf 'memory: VmRSS idle, %2d s later        %6d kB (%d threads) (target < 10240 kB)\n' \
  "$SETTLE" "$RSS_IDLE" "$THREADS_IDLE"
stop "$KPID"

start_kestrum debug
compare_get "log level debug"
printf 'log at debug: %d lines, %d bytes\n' "$(wc -l <"$TMP/kestrum-debug.log")" "$(wc -c <"$TMP/kestrum-debug.log")"
stop "$KPID"
stop "$NGINX_PID"
