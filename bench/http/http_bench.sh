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
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/kestrum.sh
source "$HERE/../../scripts/lib/kestrum.sh"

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
  kestrum_wait_ready "$2" "http://127.0.0.1:$1/"
}

stop() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# VmRSS with its anonymous and file-backed parts (shared library pages count
# in full), the thread count and the open database connections (each keeps
# its own page cache).
memory_of() {
  local connections
  connections=$(find "/proc/$1/fd" -lname "$TMP/kestrum/kestrum.db" 2>/dev/null | wc -l)
  awk -v c="$connections" '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} /^Threads:/ {t = $2}
    END {printf "%6d kB (anonymous %d kB, file-backed %d kB; %d threads, %d database connections)", r, a, f, t, c}' \
    "/proc/$1/status"
}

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
  kestrum_write_conf "$TMP/kestrum/test.conf" auth_token="$TOKEN" \
    server_public_key_path="$TMP/kestrum/server.pub" database_path="$TMP/kestrum/kestrum.db" \
    network_ipv6=fd00::/64 endpoint="[fd00::1]:51820" \
    aes_256_secret_key=0123456789abcdef0123456789abcdef log_level="$level" port="$KPORT"
  (cd "$TMP/kestrum" && exec "$KESTRUM" >"$TMP/kestrum-$level.log" 2>&1) &
  KPID=$!
  PIDS+=("$KPID")
  wait_for_port "$KPORT" "$KPID" || die "kestrum did not start: $(tail -n 3 "$TMP/kestrum-$level.log")"
}

CLK_TCK=$(getconf CLK_TCK)

# CPU time (user and system, clock ticks) that the processes have used.
cpu_ticks() {
  local pid
  for pid in "$@"; do awk '{print $14 + $15}' "/proc/$pid/stat"; done | awk '{s += $1} END {print s}'
}

# Keeps the highest thread count of pid in file until pid or the caller ends it.
sample_threads() {
  local pid=$1 file=$2 max=0 n
  while [ -d "/proc/$pid/task" ]; do
    n=$(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    if [ "$n" -gt "$max" ]; then
      max=$n
      echo "$max" >"$file"
    fi
    sleep 0.2
  done
}

# One wrk run against url while the processes given after it serve; prints
# "requests/second CPU-microseconds/request". Fails on errors or non-2xx.
wrk_run() {
  local url=$1 out before after
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -H "Authorization: Bearer $TOKEN" "$url")
  after=$(cpu_ticks "$@")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    die "wrk saw failed requests at $url"
  fi
  awk -v b="$before" -v a="$after" -v hz="$CLK_TCK" '
    /^Requests\/sec:/ {rps = $2}
    / requests in / {n = $1}
    END {printf "%.0f %.1f\n", rps, (a - b) * 1e6 / hz / n}' <<<"$out"
}

median() { tr ' ' '\n' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Alternating rounds of kestrum and nginx; prints each and the medians with
# their ratios: throughput kestrum/nginx, and CPU time per request
# nginx/kestrum (the machine's other load moves the second one less).
compare_get() {
  local label=$1 k n kr=() kc=() nr=() nc=() sampler
  for r in $(seq "$ROUNDS"); do
    sample_threads "$KPID" "$TMP/threads" &
    sampler=$!
    PIDS+=("$sampler")
    read -r -a k <<<"$(wrk_run "http://127.0.0.1:$KPORT/config/$VPN_ID" "$KPID")"
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    read -r -a n <<<"$(wrk_run "http://127.0.0.1:$NPORT/config/$VPN_ID" "${NGINX_WORKERS[@]}")"
    kr+=("${k[0]}") kc+=("${k[1]}") nr+=("${n[0]}") nc+=("${n[1]}")
    printf 'GET /config (%s) round %d: kestrum %6d req/s %6.1f us CPU/req (%d threads at most); nginx %6d req/s %6.1f us CPU/req\n' \
      "$label" "$r" "${k[0]}" "${k[1]}" "$(cat "$TMP/threads")" "${n[0]}" "${n[1]}"
  done
  awk -v l="$label" -v kr="$(echo "${kr[*]}" | median)" -v kc="$(echo "${kc[*]}" | median)" \
    -v nr="$(echo "${nr[*]}" | median)" -v nc="$(echo "${nc[*]}" | median)" 'BEGIN {
    printf "GET /config (%s) median: kestrum %.0f req/s, nginx %.0f req/s: ratio kestrum/nginx = %.2f (target >= 0.70)\n", l, kr, nr, kr / nr
    printf "GET /config (%s) median CPU per request: kestrum %.1f us, nginx %.1f us: ratio nginx/kestrum = %.2f\n", l, kc, nc, nc / kc }'
}

echo "== kestrum at $KESTRUM; wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS rounds; $(nproc) cores"

start_kestrum info
sleep 0.5
MEM_START=$(memory_of "$KPID")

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
read -r -a NGINX_WORKERS <<<"$(ps --ppid "$NGINX_PID" -o pid= | tr '\n' ' ')"
nginx_head=$(curl -s -D - -o "$TMP/nginx.conf.body" "http://127.0.0.1:$NPORT/config/$VPN_ID")
cmp -s "$TMP/nginx.conf.body" "$TMP/fetched.conf" || die "nginx serves another document"
grep -qi '^Content-Disposition: attachment; filename="wg0.conf"' <<<"$nginx_head" ||
  die "nginx does not send the attachment header"
echo "document: $(wc -c <"$TMP/fetched.conf") bytes, served by both"

compare_get "log level info"
sleep 2
MEM_GET=$(memory_of "$KPID")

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
MEM_CREATE=$(memory_of "$KPID")
sleep "$SETTLE"
MEM_IDLE=$(memory_of "$KPID")

echo "memory: VmRSS after start-up      $MEM_START"
echo "memory: VmRSS 2 s after GET load  $MEM_GET"
echo "memory: VmRSS 2 s after creations $MEM_CREATE"
echo "memory: VmRSS idle, $SETTLE s later   $MEM_IDLE (target < 10240 kB)"
stop "$KPID"

start_kestrum debug
compare_get "log level debug"
printf 'log at debug: %d lines, %d bytes\n' "$(wc -l <"$TMP/kestrum-debug.log")" "$(wc -c <"$TMP/kestrum-debug.log")"
stop "$KPID"
stop "$NGINX_PID"
