# shellcheck shell=bash
# Helpers shared by the demo, the end-to-end tests and the benchmark: writing the test.conf
# that Kestrum reads, and waiting until a started Kestrum answers. Source it from bash; usable
# under `set -e`.

KESTRUM_CONF_KEYS=(auth_token server_public_key_path database_path network_ipv6 endpoint
  aes_256_secret_key log_level port)

# kestrum_write_conf FILE KEY=VALUE...: writes FILE (mode 0600) with the eight required keys in
# their usual order, then any other key given, in the order given. Each key at most once; the
# eight must all be there.
kestrum_write_conf() {
  local file=$1 kv key
  shift
  local -A value=()
  local extra=()
  for kv in "$@"; do
    key=${kv%%=*}
    if [ "$key" = "$kv" ] || [ -n "${value[$key]+set}" ]; then
      echo "kestrum_write_conf: '$kv' is not a new KEY=VALUE" >&2
      return 1
    fi
    value[$key]=${kv#*=}
    [[ " ${KESTRUM_CONF_KEYS[*]} " == *" $key "* ]] || extra+=("$key")
  done
  for key in "${KESTRUM_CONF_KEYS[@]}"; do
    if [ -z "${value[$key]+set}" ]; then
      echo "kestrum_write_conf: $key is missing" >&2
      return 1
    fi
  done
  (
    umask 077
    {
      printf '# written by %s\n' "${0##*/}"
      for key in "${KESTRUM_CONF_KEYS[@]}" "${extra[@]}"; do printf '%s = %s\n' "$key" "${value[$key]}"; done
    } >"$file"
  )
}

# kestrum_wait_ready PID URL [RUNNER...]: waits until an HTTP request to URL gets any answer,
# as a started Kestrum gives once it listens (404 for "/"). RUNNER, when given, runs curl, e.g.
# in a namespace. Fails at once when PID has ended, and after KESTRUM_READY_WAIT seconds (10).
kestrum_wait_ready() {
  local pid=$1 url=$2 code deadline
  shift 2
  deadline=$((SECONDS + ${KESTRUM_READY_WAIT:-10}))
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || return 1
    code=$("$@" curl -s -g --max-time 2 -o /dev/null -w '%{http_code}' "$url") || true
    if [ -n "$code" ] && [ "$code" != 000 ]; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Peers, as sorted "PUBLIC_KEY ADDRESS" lines, so that the table, wg0 and the saved wg0.conf can
# be compared with cmp or grep -x.
# kestrum_table_peers DB: the enabled clients of Kestrum's database.
kestrum_table_peers() {
  sqlite3 -separator ' ' "$1" "SELECT public_key, address FROM client WHERE is_enabled = 1" | sort
}
# kestrum_wg_peers: the output of `wg show wg0 allowed-ips` on standard input.
kestrum_wg_peers() { tr '\t' ' ' | sort; }
# kestrum_saved_peers FILE: the [Peer] sections of a wg0.conf that wg-quick saved.
kestrum_saved_peers() { awk '/^PublicKey = /{k=$3} /^AllowedIPs = /{print k, $3}' "$1" | sort; }

# kestrum_expect_peer N LABEL, kestrum_expect_no_peer N LABEL: client N is (is not) a peer of
# wg0 and of the saved wg0.conf. The caller defines kestrum_peer_of N (prints client N's
# "PUBLIC_KEY ADDRESS"), kestrum_wg_allowed_ips (prints `wg show wg0 allowed-ips` of the server),
# KESTRUM_SAVED (the saved wg0.conf) and fail MESSAGE.
kestrum_expect_peer() {
  local peer
  peer=$(kestrum_peer_of "$1")
  kestrum_wg_allowed_ips | kestrum_wg_peers | grep -qxF "$peer" || fail "client $1 is not a peer of wg0 ($2)"
  kestrum_saved_peers "$KESTRUM_SAVED" | grep -qxF "$peer" || fail "client $1 is not in the saved wg0.conf ($2)"
}
kestrum_expect_no_peer() {
  local peer
  peer=$(kestrum_peer_of "$1")
  kestrum_wg_allowed_ips | kestrum_wg_peers | grep -qxF "$peer" && fail "client $1 is still a peer of wg0 ($2)"
  kestrum_saved_peers "$KESTRUM_SAVED" | grep -qxF "$peer" && fail "client $1 is still in the saved wg0.conf ($2)"
  return 0
}

# kestrum_tail_logs DIR: the last lines of every non-empty *.log in DIR, each under its name;
# for a test's failure report.
kestrum_tail_logs() {
  local f
  for f in "$1"/*.log; do
    [ -s "$f" ] || continue
    echo "---- $f (last lines) ----"
    tail -n 20 "$f"
  done
}
