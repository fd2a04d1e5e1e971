#!/usr/bin/env bash
# Demo: installs, builds, and runs Kestrum in a network namespace of its own with a real
# userspace wg0; the host reaches the API over a veth link. Then it creates a client through
# the API, brings the returned wg0.conf up in a second namespace and pings the server through
# the tunnel. `demo.sh stop` removes it all.
# Usage (as root, from anywhere): bash scripts/demo.sh [start|stop]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR source=lib/netns.sh
source scripts/lib/netns.sh
# shellcheck source-path=SCRIPTDIR source=lib/kestrum.sh
source scripts/lib/kestrum.sh

readonly NS=kestrum-demo               # the VPN server: wg0 and Kestrum
readonly CLIENT_NS=kestrum-demo-client # the client that the demo creates
readonly HOST_IF=kdemo0
readonly STATE=${KESTRUM_DEMO_STATE:-/var/lib/kestrum-demo}
readonly BUILD=${KESTRUM_BUILD_DIR:-build}
readonly API_PORT=8080
readonly WG_PORT=51820
readonly PING_WAIT=20 # seconds for the first answer through the tunnel (the handshake comes first)
readonly MARK=$STATE/demo.env # what start made; stop reads it and removes STATE only if present

say() { printf 'demo: %s\n' "$*"; }

# Directories under /run that this start creates; stop removes them when nothing else uses them.
NEW_RUN_DIRS=

stop_demo() {
  if [ -f "$MARK" ]; then
    # shellcheck source=/dev/null
    source "$MARK"
    NEW_RUN_DIRS=${DEMO_NEW_RUN_DIRS:-$NEW_RUN_DIRS}
  fi
  netns_destroy "$NS" "$CLIENT_NS"
  # The host end goes with the namespace; this catches a start that failed half-way.
  ip link del "$HOST_IF" 2>/dev/null || true
  # shellcheck disable=SC2086
  netns_remove_run_dirs $NEW_RUN_DIRS
  if [ -f "$MARK" ]; then rm -rf "$STATE"; fi
}

start_failed() {
  local f
  say "start failed; removing what was set up" >&2
  for f in "$STATE/wg-quick.log" "$STATE/wg-quick-client.log" "$STATE/kestrum.log"; do
    if [ -s "$f" ]; then
      echo "---- $f ----" >&2
      tail -n 20 "$f" >&2
    fi
  done
  stop_demo
}

print_usage_of_running_demo() {
  # shellcheck source=/dev/null
  source "$MARK"
  local api="http://[$DEMO_API_ADDR]:$API_PORT" auth="Authorization: Bearer $DEMO_TOKEN"
  cat <<EOF

Kestrum demo is running.
  namespace  $NS: wg0 $DEMO_SERVER_TUN/64, UDP port $WG_PORT; Kestrum (pid $DEMO_KESTRUM_PID) on TCP port $API_PORT
  namespace  $CLIENT_NS: client 1's wg0 from $STATE/client/wg0.conf
  API        $api (from this host, over $HOST_IF)
  state      $STATE: test.conf, kestrum.db, kestrum.log, wg0.pub
  token      $DEMO_TOKEN

Ping the server through client 1's tunnel:
  nsenter --target $DEMO_CLIENT_HOLDER --mount --net ping -c 3 $DEMO_SERVER_TUN
Fetch client 1's configuration again, disable it (the ping stops), enable it:
  curl -g -H '$auth' '$api/config/1'
  curl -g -X PATCH -H '$auth' '$api/disable/1'
  curl -g -X PATCH -H '$auth' '$api/enable/1'
Create client 2 and save its WireGuard configuration; delete it:
  curl -g -X POST -H '$auth' '$api/create/2' -o client2.conf
  curl -g -X DELETE -H '$auth' '$api/delete/2'
See the peers of wg0 and the saved wg0.conf:
  nsenter --target $DEMO_HOLDER --mount --net wg show wg0
  cat /etc/netns/$NS/wireguard/wg0.conf
Follow the log:
  tail -f $STATE/kestrum.log
Stop and remove everything:
  bash scripts/demo.sh stop
EOF
}

start_demo() {
  if [ -e "/run/netns/$NS" ] || [ -e "/run/netns/$CLIENT_NS" ]; then
    if [ -f "$MARK" ]; then
      say "already running"
      print_usage_of_running_demo
      return 0
    fi
    say "namespace $NS or $CLIENT_NS exists without a demo state in $STATE; run: bash scripts/demo.sh stop" >&2
    return 1
  fi

  say "installing dependencies"
  bash scripts/install-deps.sh
  say "building into $BUILD/"
  cmake -S . -B "$BUILD" -G Ninja >/dev/null
  ninja -C "$BUILD" kestrum
  local bin
  bin=$(realpath "$BUILD/kestrum")

  NEW_RUN_DIRS=$(netns_absent_run_dirs | tr '\n' ' ')
  trap 'start_failed' EXIT
  mkdir -p "$STATE"
  chmod 700 "$STATE"
  printf 'DEMO_NEW_RUN_DIRS="%s"\n' "$NEW_RUN_DIRS" >"$MARK"

  local ula token key holder kpid code doc i
  ula=$(netns_random_ula)
  token=$(netns_random_hex 24)
  key=$(netns_random_hex 16) # 32 hexadecimal characters: a 32-byte key

  say "1/6 server namespace $NS, link $HOST_IF $ula:1::1/64 <-> $ula:1::2/64"
  netns_create "$NS"
  netns_link "" "$HOST_IF" "$ula:1::1/64" "$NS" uplink "$ula:1::2/64"

  say "2/6 server wg0 $ula:2::1/64 with wireguard-go, configuration in /etc/netns/$NS/wireguard/wg0.conf"
  netns_wg_server_conf "$NS" "$ula:2::1/64" "$WG_PORT" "$STATE/wg0.pub"
  netns_start_side "$NS" holder
  netns_wg_up "$holder" wg0 >"$STATE/wg-quick.log" 2>&1

  kestrum_write_conf "$STATE/test.conf" auth_token="$token" \
    server_public_key_path="$STATE/wg0.pub" database_path="$STATE/kestrum.db" \
    network_ipv6="$ula:2::/64" endpoint="[$ula:1::2]:$WG_PORT" aes_256_secret_key="$key" \
    log_level=debug port="$API_PORT"

  say "3/6 starting Kestrum in $NS (log: $STATE/kestrum.log)"
  setsid nsenter --target "$holder" --mount --net --wd="$STATE" -- \
    env -u WG_PROCESS_FOREGROUND "$bin" >>"$STATE/kestrum.log" 2>&1 </dev/null &
  kpid=$!
  if ! kestrum_wait_ready "$kpid" "http://[$ula:1::2]:$API_PORT/"; then
    say "Kestrum does not answer on [$ula:1::2]:$API_PORT" >&2
    return 1
  fi

  say "4/6 creating client 1 through the API: POST /create/1"
  doc=$STATE/client1.conf
  code=$(curl -s -g --max-time 60 -X POST -H "Authorization: Bearer $token" -o "$doc" -w '%{http_code}' \
    "http://[$ula:1::2]:$API_PORT/create/1") || true
  if [ "$code" != 200 ]; then
    say "POST /create/1 answered ${code:-nothing}: $(head -c 200 "$doc" 2>/dev/null)" >&2
    return 1
  fi
  chmod 600 "$doc"
  say "    the answer, client 1's wg0.conf (its private key left out here):"
  sed "s|^PrivateKey = .*|PrivateKey = (in $doc)|; s|^|      |" "$doc"
  echo

  local client_holder
  say "5/6 client namespace $CLIENT_NS, link $ula:3::2/64 -> $NS, and client 1's wg0.conf brought up"
  netns_create "$CLIENT_NS"
  netns_link "$NS" to-client "$ula:3::1/64" "$CLIENT_NS" uplink "$ula:3::2/64"
  # The endpoint is the server's address on its link with this host, one hop away.
  ip -n "$CLIENT_NS" route add "$ula:1::/64" via "$ula:3::1"
  mkdir -p "$STATE/client"
  (umask 077 && cp "$doc" "$STATE/client/wg0.conf")
  netns_start_side "$CLIENT_NS" client_holder
  netns_wg_up "$client_holder" "$STATE/client/wg0.conf" >"$STATE/wg-quick-client.log" 2>&1

  say "6/6 ping $ula:2::1, the server's wg0, from $CLIENT_NS through the tunnel"
  local t=$SECONDS
  until netns_in "$client_holder" ping -c 1 -W 1 "$ula:2::1" >/dev/null 2>&1; do
    if ((SECONDS - t >= PING_WAIT)); then
      say "no answer through the tunnel within $PING_WAIT s" >&2
      netns_in "$holder" wg show wg0 >&2 || true
      return 1
    fi
    sleep 0.2
  done
  netns_in "$client_holder" ping -c 3 -i 0.3 "$ula:2::1" | sed 's/^/      /'
  say "    the server's view of its peer:"
  netns_in "$holder" wg show wg0 | sed -n '/^peer:/,$p' | sed 's/^/      /'
  say "RESULT: the tunnel works: client 1, created through the API, reaches the server's wg0 ($((SECONDS - t)) s to the first answer)"

  kpid=
  for i in $(ip netns pids "$NS"); do
    if [ "$(cat "/proc/$i/comm" 2>/dev/null)" = kestrum ]; then kpid=$i; fi
  done
  (umask 077 && cat >"$MARK" <<EOF
DEMO_NEW_RUN_DIRS="$NEW_RUN_DIRS"
DEMO_TOKEN=$token
DEMO_API_ADDR=$ula:1::2
DEMO_SERVER_TUN=$ula:2::1
DEMO_HOLDER=$holder
DEMO_CLIENT_HOLDER=$client_holder
DEMO_KESTRUM_PID=$kpid
EOF
  )
  trap - EXIT
  print_usage_of_running_demo
}

if [ "$(id -u)" -ne 0 ]; then
  say "run as root" >&2
  exit 1
fi
case "${1:-start}" in
  start) start_demo ;;
  stop)
    stop_demo
    say "stopped; namespaces $NS and $CLIENT_NS, $HOST_IF, /etc/netns/$NS, $STATE and the /run directories the demo made are gone"
    ;;
  *)
    echo "usage: $0 [start|stop]" >&2
    exit 2
    ;;
esac
