# shellcheck shell=bash
# Network-namespace helpers shared by the end-to-end test and the demo; source it from bash.
# Each "side" is a network namespace driven through one long-lived holder process that owns
# a private mount namespace with its own /run/wireguard, so the wireguard-go control sockets
# of different sides (and of the host) never meet. Everything runs in the caller's shell; not
# meant for concurrent use by several shells on the same names. Usable under `set -e`.

# netns_ip NS ARGS...: ip in namespace NS, or on the host when NS is empty.
netns_ip() {
  local ns=$1
  shift
  if [ -n "$ns" ]; then ip -n "$ns" "$@"; else ip "$@"; fi
}

# netns_create NAME: a new network namespace with its loopback up.
netns_create() {
  ip netns add "$1" && ip -n "$1" link set lo up
}

# netns_link NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair whose ends are created directly in
# their namespaces (an empty NS is the host), each end up with its address (CIDR text).
netns_link() {
  local a_ns=$1 a_if=$2 a_addr=$3 b_ns=$4 b_if=$5 b_addr=$6
  local a_at=() b_at=()
  if [ -n "$a_ns" ]; then a_at=(netns "$a_ns"); fi
  if [ -n "$b_ns" ]; then b_at=(netns "$b_ns"); fi
  ip link add "$a_if" "${a_at[@]}" type veth peer name "$b_if" "${b_at[@]}" || return
  # nodad: the addresses are usable at once instead of after duplicate detection.
  netns_ip "$a_ns" addr add "$a_addr" dev "$a_if" nodad &&
    netns_ip "$b_ns" addr add "$b_addr" dev "$b_if" nodad &&
    netns_ip "$a_ns" link set "$a_if" up &&
    netns_ip "$b_ns" link set "$b_if" up
}

# netns_start_side NAME VAR: starts the holder of namespace NAME and stores its pid in VAR.
# Files under /etc/netns/NAME/ must exist before: `ip netns exec` binds them over /etc here.
netns_start_side() {
  local name=$1 var=$2 pid
  # The mount point must exist; wireguard-go creates the same directory on first use anyway.
  [ -d /run/wireguard ] || mkdir -p /run/wireguard || return
  ip netns exec "$name" unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=0700 tmpfs /run/wireguard && exec sleep infinity' \
    </dev/null >/dev/null 2>&1 &
  pid=$!
  # The holder is ready once the shell has exec'd sleep, i.e. after the mount succeeded.
  for _ in $(seq 100); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ]; then
      printf -v "$var" '%s' "$pid"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "netns: the holder of $name did not start" >&2
  kill "$pid" 2>/dev/null || true
  return 1
}

# netns_in PID CMD...: runs CMD in the network and mount namespaces of holder PID, in the
# caller's working directory.
netns_in() {
  local pid=$1
  shift
  nsenter --target "$pid" --mount --net --wd="$PWD" -- "$@"
}

# netns_wg_server_conf NAME ADDRESS PORT PUBFILE: writes /etc/netns/NAME/wireguard/wg0.conf with
# a fresh private key, the listen port and the interface address, and the server's public key
# to PUBFILE without a line feed, as server_public_key_path wants it. Call before
# netns_start_side NAME.
netns_wg_server_conf() {
  local name=$1 address=$2 port=$3 pubfile=$4 dir key
  dir=/etc/netns/$name/wireguard
  mkdir -p "$dir" && chmod 700 "/etc/netns/$name" "$dir" || return
  key=$(wg genkey) || return
  (umask 077 && printf '[Interface]\nPrivateKey = %s\nListenPort = %s\nAddress = %s\n' \
    "$key" "$port" "$address" >"$dir/wg0.conf") || return
  printf '%s\n' "$key" | wg pubkey | tr -d '\n' >"$pubfile"
}

# netns_wg_up PID CONF: `wg-quick up CONF` inside holder PID with the userspace implementation.
# WG_PROCESS_FOREGROUND must be absent (not merely empty) or wireguard-go keeps re-forking itself.
netns_wg_up() {
  local pid=$1 conf=$2
  netns_in "$pid" env -u WG_PROCESS_FOREGROUND WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    wg-quick up "$conf"
}

# netns_destroy NAME...: ends every process in each namespace by pid (TERM, then KILL after a
# bounded wait), deletes the namespace and /etc/netns/NAME (and /etc/netns once it is empty).
# Safe on names that do not exist.
netns_destroy() {
  local name pids
  for name in "$@"; do
    if [ -e "/run/netns/$name" ]; then
      pids=$(ip netns pids "$name" 2>/dev/null) || true
      # shellcheck disable=SC2086
      if [ -n "$pids" ]; then kill $pids 2>/dev/null || true; fi
      for _ in $(seq 50); do
        pids=$(ip netns pids "$name" 2>/dev/null) || true
        if [ -z "$pids" ]; then break; fi
        sleep 0.1
      done
      # shellcheck disable=SC2086
      if [ -n "$pids" ]; then kill -9 $pids 2>/dev/null || true; fi
      ip netns del "$name" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$name"
  done
  # Only when no other namespace keeps files there.
  if [ -d /etc/netns ]; then rmdir /etc/netns 2>/dev/null || true; fi
  return 0
}

# netns_absent_run_dirs: prints those of /run/netns (made by `ip netns add`), /run/wireguard
# (made by netns_start_side) and /run/mount (made by mount(8) for its utab, where /run is not a
# tmpfs of its own) that do not exist yet. Call it before creating anything, and hand its
# output to netns_remove_run_dirs at the end.
netns_absent_run_dirs() {
  local dir
  for dir in /run/netns /run/wireguard /run/mount; do
    [ -e "$dir" ] || echo "$dir"
  done
}

# netns_remove_run_dirs DIR...: removes each DIR that is empty and that no process of another
# mount namespace has a mount on (a holder's tmpfs on /run/wireguard vanishes when the directory
# under it is removed); the bind mount that `ip netns` puts on /run/netns goes first.
netns_remove_run_dirs() {
  local dir pid ns self busy
  local -A seen=()
  self=$(readlink /proc/self/ns/mnt)
  for dir in "$@"; do
    if [ ! -d "$dir" ] || [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then continue; fi
    busy=
    for pid in /proc/[0-9]*; do
      ns=$(readlink "$pid/ns/mnt" 2>/dev/null) || continue
      if [ "$ns" = "$self" ] || [ -n "${seen[$ns$dir]+x}" ]; then continue; fi
      seen[$ns$dir]=1
      if awk -v d="$dir" '$5 == d {found = 1} END {exit !found}' "$pid/mountinfo" 2>/dev/null; then
        busy=1
        break
      fi
    done
    [ -z "$busy" ] || continue
    if mountpoint -q "$dir"; then umount "$dir" 2>/dev/null || continue; fi
    rmdir "$dir" 2>/dev/null || true
  done
  return 0
}

# netns_random_hex N: N random bytes as 2N lower-case hex digits.
netns_random_hex() {
  od -An -N "$1" -tx1 /dev/urandom | tr -d ' \n'
}

# netns_random_ula: a random unique-local /48 prefix without its length, e.g. fd3c:1a2:a0f1.
# No group is zero, so the text is the same in every canonical form.
netns_random_ula() {
  local h
  h=$(netns_random_hex 5)
  printf 'fd%s:%x:%x' "${h:0:2}" "$((16#${h:2:4} | 1))" "$((16#${h:6:4} | 1))"
}
