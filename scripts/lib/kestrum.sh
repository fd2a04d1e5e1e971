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
