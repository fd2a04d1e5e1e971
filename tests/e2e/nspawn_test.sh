#!/usr/bin/env bash
# End to end under a real systemd: builds the Debian package, boots a minimal Debian 12 root
# with systemd-nspawn and, inside, installs the package with apt and drives what it ships:
# wg-quick@wg0 on the userspace implementation, kestrum.service with the example test.conf,
# create, disable, enable and delete, restarts of the service and of wg0, the journal, the
# saved wg0.conf, and the package's removal.
#
# The debootstrap'd root is cached in the build tree (nspawn-cache/, a tar of the root and
# the .debs of the package's dependencies); every run boots a fresh copy of it. The machine
# has no network of its own (--private-network): apt finds the dependencies in its cache,
# fetched from the root's apt sources before the boot.
#
# Usage: nspawn_test.sh <cpack> <build dir> <source dir>
# Exits 77 (skipped) without root, and where systemd-nspawn cannot boot the root.
set -uo pipefail

readonly SKIPPED=77
readonly SUITE=bookworm
readonly MIRROR=${KESTRUM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# Beside the minimal base: an init, ip for wg-quick, the userspace WireGuard, a client for the API.
readonly INCLUDE=systemd-sysv,iproute2,wireguard-go,curl
readonly CACHE_FORMAT=1 # change it when the way the cache is made changes
readonly API_PORT=8080  # the example configuration's
readonly POOL=fd00::    # the example configuration's network_ipv6, fd00::/64

T0=$SECONDS
step() { printf '[nspawn %3ds] %s\n' "$((SECONDS - T0))" "$*"; }

if [ $# -ne 3 ]; then
  echo "usage: $0 <cpack> <build dir> <source dir>" >&2
  exit 2
fi
CPACK=$1
BUILD=$(realpath "$2")
LIB=$(dirname "$(realpath "$0")")/../../scripts/lib
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/kestrum.sh
source "$LIB/kestrum.sh"

if [ "$(id -u)" -ne 0 ]; then
  step "skipped: needs root"
  exit "$SKIPPED"
fi
for tool in systemd-nspawn debootstrap chroot nsenter flock findmnt tar dpkg-deb wg timeout; do
  command -v "$tool" >/dev/null || { step "FAIL: $tool is missing (bash scripts/install-deps.sh)"; exit 1; }
done
[ -c /dev/net/tun ] || { step "FAIL: /dev/net/tun is missing"; exit 1; }

CACHE=$BUILD/nspawn-cache
RUN=$BUILD/nspawn-run-$$
ROOT=$RUN/root
MACHINE=kestrum-e2e-$$
NSPAWN_PID=
LEADER=
# Directories that systemd-nspawn and debootstrap's mounts leave under /run on the host.
RUN_DIRS=(/run/systemd/nspawn/propagate/"$MACHINE" /run/systemd/nspawn/propagate
  /run/systemd/nspawn/locks /run/systemd/nspawn /run/mount)
NEW_RUN_DIRS=()
for d in "${RUN_DIRS[@]}"; do [ -e "$d" ] || NEW_RUN_DIRS+=("$d"); done

# unmount_under DIR: unmounts what is mounted below DIR (debootstrap mounts /proc and /sys
# in its target while it runs), so that rm -rf does not walk into it.
unmount_under() {
  local target
  findmnt -rn -o TARGET | grep -F "$1/" | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null
  done
  return 0
}

stop_machine() {
  [ -n "$NSPAWN_PID" ] || return 0
  # SIGTERM asks systemd-nspawn for an orderly shutdown of the machine.
  kill -TERM "$NSPAWN_PID" 2>/dev/null
  for _ in $(seq 150); do
    kill -0 "$NSPAWN_PID" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$NSPAWN_PID" 2>/dev/null; then
    step "the machine did not shut down within 30 s; killing it"
    kill -KILL "$NSPAWN_PID" 2>/dev/null
    # The leader is the init of the machine's PID namespace: with it goes every process there.
    if [ -n "$LEADER" ]; then kill -KILL "$LEADER" 2>/dev/null; fi
  fi
  wait "$NSPAWN_PID" 2>/dev/null
  NSPAWN_PID=
  LEADER=
}

cleanup() {
  local rc=$? d
  trap - EXIT INT TERM
  stop_machine
  if [ -d "$CACHE/root" ]; then # a root that was being made
    unmount_under "$CACHE/root"
    rm -rf "$CACHE/root"
  fi
  rm -rf "$RUN"
  for d in "${NEW_RUN_DIRS[@]}"; do
    if [ -d "$d" ]; then rmdir "$d" 2>/dev/null; fi
  done
  step "cleaned up: the machine, $RUN"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# in_machine CMD...: runs CMD inside the booted machine, with a clean environment and a time
# limit (IN_MACHINE_WAIT seconds, 60 by default).
in_machine() {
  timeout -k 5 "${IN_MACHINE_WAIT:-60}" nsenter --target "$LEADER" --mount --uts --ipc --net --pid -- \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

fail() {
  step "FAIL: $*"
  if [ -n "$LEADER" ]; then
    echo "---- journal of kestrum.service and wg-quick@wg0.service ----"
    in_machine journalctl --no-pager -n 40 -u kestrum.service -u wg-quick@wg0.service
    echo "---- failed units ----"
    in_machine systemctl --failed --no-pager --no-legend
  fi
  kestrum_tail_logs "$RUN"
  exit 1
}

skip() {
  step "skipped: $*"
  if [ -s "$RUN/boot.log" ]; then
    echo "---- the machine's console ----"
    tail -n 20 "$RUN/boot.log"
  fi
  exit "$SKIPPED"
}

# Runs of this test that were killed (a ctest timeout) leave their copy behind.
for old in "$BUILD"/nspawn-run-*; do
  [ -d "$old" ] || continue
  kill -0 "${old##*-}" 2>/dev/null || rm -rf "$old"
done
mkdir -p "$RUN" || fail "mkdir $RUN"

# --- the package -------------------------------------------------------------------------------

step "building the package with cpack"
timeout 300 "$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$RUN/cpack" >"$RUN/cpack.log" 2>&1 ||
  fail "cpack -G DEB failed"
DEBS=("$RUN"/cpack/*.deb)
if [ "${#DEBS[@]}" -ne 1 ] || [ ! -f "${DEBS[0]}" ]; then fail "want one .deb, got: ${DEBS[*]}"; fi
DEB=${DEBS[0]}
VERSION=$(dpkg-deb -f "$DEB" Version)
step "  $(basename "$DEB")"

# --- the root, from the cache or made anew -----------------------------------------------------

exec {lock}>"$BUILD/nspawn-cache.lock"
flock -w 1200 "$lock" || fail "another run holds $BUILD/nspawn-cache.lock"
KEY="format=$CACHE_FORMAT suite=$SUITE mirror=$MIRROR include=$INCLUDE arch=$(dpkg --print-architecture)"
if [ -f "$CACHE/root.tar" ] && [ "$(cat "$CACHE/key" 2>/dev/null)" = "$KEY" ]; then
  step "the Debian $SUITE root from the cache, $CACHE"
else
  t=$SECONDS
  step "making the Debian $SUITE root with debootstrap (cached in $CACHE for the next runs)"
  unmount_under "$CACHE"
  rm -rf "$CACHE"
  mkdir -p "$CACHE/archives" || fail "mkdir $CACHE"
  made=$CACHE/root
  timeout 900 debootstrap --variant=minbase --include="$INCLUDE" "$SUITE" "$made" "$MIRROR" \
    >"$RUN/debootstrap.log" 2>&1 || fail "debootstrap $SUITE from $MIRROR failed"
  # The package lists, for apt to resolve the package's dependencies later; the timers that
  # would run apt on their own, holding its lock, are masked.
  timeout 300 chroot "$made" apt-get update -q >"$RUN/apt-update.log" 2>&1 || fail "apt-get update in the root"
  rm -f "$made"/var/cache/apt/archives/*.deb
  ln -sf /dev/null "$made/etc/systemd/system/apt-daily.timer"
  ln -sf /dev/null "$made/etc/systemd/system/apt-daily-upgrade.timer"
  tar --numeric-owner --xattrs --xattrs-include='*' -C "$made" -cpf "$CACHE/root.tar.part" . ||
    fail "tar of the root"
  { mv "$CACHE/root.tar.part" "$CACHE/root.tar" && printf '%s\n' "$KEY" >"$CACHE/key"; } || fail "storing the cache"
  rm -rf "$made"
  step "  made in $((SECONDS - t)) s"
fi

step "a fresh copy of the root in $ROOT"
mkdir -p "$ROOT" || fail "mkdir $ROOT"
tar --numeric-owner --xattrs --xattrs-include='*' -C "$ROOT" -xpf "$CACHE/root.tar" || fail "unpacking the root"
cp "$DEB" "$ROOT/root/" || fail "copying the package into the root"
DEB_IN=/root/$(basename "$DEB")
# The dependencies come from the cache, or from the root's apt sources while the host's
# network is still at hand; newly fetched ones are kept for the next runs.
cp -p "$CACHE"/archives/*.deb "$ROOT/var/cache/apt/archives/" 2>/dev/null
timeout 300 chroot "$ROOT" apt-get install --download-only --no-install-recommends -y -q "$DEB_IN" \
  >"$RUN/apt-download.log" 2>&1 || fail "fetching the package's dependencies"
cp -np "$ROOT"/var/cache/apt/archives/*.deb "$CACHE/archives/" 2>/dev/null
flock -u "$lock"

# wg0 as an operator sets it up: its own key pair, the server's address of the example pool.
# The userspace implementation refuses to run beside a kernel that has WireGuard unless told.
SERVER_KEY=$(wg genkey)
(
  umask 077
  mkdir -p "$ROOT/etc/wireguard" &&
    printf '[Interface]\nPrivateKey = %s\nListenPort = 51820\nAddress = %s1/64\n' "$SERVER_KEY" "$POOL" \
      >"$ROOT/etc/wireguard/wg0.conf"
) || fail "writing wg0.conf"
{
  mkdir -p "$ROOT/etc/systemd/system/wg-quick@wg0.service.d" &&
    printf '[Service]\nEnvironment=WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1\n' \
      >"$ROOT/etc/systemd/system/wg-quick@wg0.service.d/userspace.conf"
} || fail "writing the drop-in"

# --- the machine -------------------------------------------------------------------------------

step "booting $MACHINE: systemd-nspawn --register=no --keep-unit --private-network -b"
systemd-nspawn --register=no --keep-unit --private-network --boot --directory="$ROOT" \
  --machine="$MACHINE" --bind=/dev/net/tun --capability=CAP_NET_ADMIN --console=read-only \
  >"$RUN/boot.log" 2>&1 </dev/null &
NSPAWN_PID=$!
# The leader is systemd-nspawn's child once it has become systemd.
for _ in $(seq 150); do
  kill -0 "$NSPAWN_PID" 2>/dev/null || { NSPAWN_PID=; skip "systemd-nspawn ended during the boot"; }
  for pid in $(pgrep -P "$NSPAWN_PID"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then LEADER=$pid; fi
  done
  [ -n "$LEADER" ] && break
  sleep 0.2
done
[ -n "$LEADER" ] || skip "no systemd came up in the machine within 30 s"
# systemctl answers nothing until the machine's systemd has its control socket.
state=
for _ in $(seq 60); do
  state=$(IN_MACHINE_WAIT=120 in_machine systemctl is-system-running --wait 2>/dev/null)
  [ -n "$state" ] && break
  sleep 0.5
done
case $state in
  running) ;;
  degraded) step "  booted degraded; failed units: $(in_machine systemctl --failed --no-legend --plain | tr '\n' ' ')" ;;
  *) skip "the machine did not finish booting (state '$state')" ;;
esac
step "  booted: $state"

# --- installing and starting -------------------------------------------------------------------

step "apt-get install $DEB_IN (no network: the dependencies come from apt's cache)"
in_machine apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=60 "$DEB_IN" \
  >"$RUN/apt-install.log" 2>&1 || fail "apt-get install"
# shellcheck disable=SC2016 # dpkg-query's own ${field} syntax
installed=$(in_machine dpkg-query -W -f='${Status} ${Version}' kestrum)
[ "$installed" = "install ok installed $VERSION" ] || fail "kestrum $VERSION is not installed: $installed"
[ "$(stat -c %a "$ROOT/etc/kestrum")" = 700 ] || fail "the package made no /etc/kestrum of mode 0700"

step "systemctl start wg-quick@wg0"
in_machine systemctl start wg-quick@wg0 || fail "wg-quick@wg0 did not start"
[ "$(in_machine wg show wg0 listen-port)" = 51820 ] || fail "wg0 is not up"
if in_machine test -S /run/wireguard/wg0.sock; then
  step "  wg0 runs on wireguard-go"
else
  step "  wg0 runs on the kernel's WireGuard (the host kernel has it)"
fi
# As the example configuration says: the public key without a line feed.
in_machine sh -c "wg show wg0 public-key | tr -d '\\n' > /etc/wireguard/wg0.pub" || fail "writing wg0.pub"
SERVER_PUB=$(printf '%s\n' "$SERVER_KEY" | wg pubkey)
if [ "$(cat "$ROOT/etc/wireguard/wg0.pub")" != "$SERVER_PUB" ] || [ "$(stat -c %s "$ROOT/etc/wireguard/wg0.pub")" != 44 ]; then
  fail "wg0.pub is not the server's public key without a line feed"
fi

TOKEN=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
AES_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n') # 32 characters
step "test.conf: the packaged example with a token and an AES key added"
# shellcheck disable=SC2016 # expanded by the machine's shell
in_machine sh -c 'install -m 0600 /usr/share/doc/kestrum/examples/test.conf /etc/kestrum/test.conf &&
  printf "auth_token = %s\naes_256_secret_key = %s\n" "$1" "$2" >>/etc/kestrum/test.conf' sh "$TOKEN" "$AES_KEY" ||
  fail "writing test.conf"

wait_ready() {
  kestrum_wait_ready "$LEADER" "http://[::1]:$API_PORT/" in_machine ||
    fail "Kestrum does not answer on port $API_PORT"
}
step "systemctl enable --now kestrum"
in_machine systemctl enable --now kestrum >/dev/null 2>&1 || fail "kestrum.service did not start"
wait_ready
[ "$(in_machine systemctl is-active kestrum)" = active ] || fail "kestrum.service is not active"

# --- the API -----------------------------------------------------------------------------------

# expect METHOD PATH STATUS: the request from inside the machine; the body goes to $RUN/body.
expect() {
  local got
  rm -f "$ROOT/root/out"
  got=$(in_machine curl -sS -g --max-time 30 -X "$1" -H "Authorization: Bearer $TOKEN" \
    -o /root/out -w '%{http_code}' "http://[::1]:$API_PORT$2") || fail "$1 $2: curl failed"
  cp "$ROOT/root/out" "$RUN/body" 2>/dev/null || : >"$RUN/body"
  [ "$got" = "$3" ] || fail "$1 $2: status $got, want $3 (body: $(head -c 200 "$RUN/body"))"
}

doc_field() { sed -n "s/^$2 = //p" "$RUN/doc-$1"; }
doc_pub() { doc_field "$1" PrivateKey | wg pubkey; }
KESTRUM_SAVED=$ROOT/etc/wireguard/wg0.conf
kestrum_peer_of() { echo "$(doc_pub "$1") $(doc_field "$1" Address)"; }
kestrum_wg_allowed_ips() { in_machine wg show wg0 allowed-ips; }
expect_peer() { kestrum_expect_peer "$@"; }
expect_no_peer() { kestrum_expect_no_peer "$@"; }

create() { # N ADDRESS
  expect POST "/create/$1" 200
  cp "$RUN/body" "$RUN/doc-$1"
  # Eight lines: the key file has no line feed to add a blank one.
  printf '[Interface]\nPrivateKey = %s\nAddress = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = vpn.example.com:51820\nAllowedIPs = ::/0' \
    "$(doc_field "$1" PrivateKey)" "$2" "$SERVER_PUB" | cmp -s - "$RUN/doc-$1" ||
    fail "client $1's document is not the expected one: $(sed 's/^PrivateKey = .*/PrivateKey = .../' "$RUN/doc-$1")"
  expect_peer "$1" "after create"
}

step "POST /create/1 and /create/2"
create 1 "${POOL}2/128"
create 2 "${POOL}3/128"

step "PATCH /disable/1"
expect PATCH /disable/1 200
expect_no_peer 1 "after disable"
expect_peer 2 "after disabling client 1"

step "PATCH /enable/1"
expect PATCH /enable/1 200
expect_peer 1 "after enable"

step "DELETE /delete/2"
expect DELETE /delete/2 200
expect_no_peer 2 "after delete"
expect_peer 1 "after deleting client 2"

step "systemctl restart kestrum; GET /config"
in_machine systemctl restart kestrum || fail "kestrum.service did not restart"
wait_ready
expect GET /config/1 200
cmp -s "$RUN/body" "$RUN/doc-1" || fail "GET /config/1 after the restart differs from its creation"
expect GET /config/2 500

step "systemctl restart wg-quick@wg0: the peers come back from the saved wg0.conf"
in_machine systemctl restart wg-quick@wg0 || fail "wg-quick@wg0 did not restart"
expect_peer 1 "after wg0's restart"
expect_no_peer 2 "after wg0's restart"
expect PATCH /disable/1 200
expect_no_peer 1 "after disable on the restarted wg0"

# --- the journal -------------------------------------------------------------------------------

step "the journal holds the records and no secret"
in_machine journalctl --no-pager -o cat -u kestrum.service >"$RUN/kestrum-journal.txt" || fail "journalctl -u kestrum"
count() { grep -cF -- "$1" "$RUN/kestrum-journal.txt"; }
for want in 'msg="Starting Kestrum"=2' 'msg="API Listening" address=:8080=2' 'msg="Call CreateHandler"=2' \
  'msg="Call DisableHandler"=2' 'msg="Call EnableHandler"=1' 'msg="Call DeleteHandler"=1' \
  'level=ERROR msg="internal server error"=1'; do
  [ "$(count "${want%=*}")" = "${want##*=}" ] ||
    fail "the journal holds $(count "${want%=*}") records with ${want%=*}, want ${want##*=}"
done
# Every field of every record of the machine's journal.
in_machine journalctl --no-pager -o export >"$RUN/journal.export" || fail "journalctl -o export"
for secret in "token:$TOKEN" "AES key:$AES_KEY" "server private key:$SERVER_KEY" \
  "client 1's private key:$(doc_field 1 PrivateKey)" "client 2's private key:$(doc_field 2 PrivateKey)"; do
  grep -aqF -- "${secret#*:}" "$RUN/journal.export" && fail "the journal holds the ${secret%%:*}"
done
exposure=$(in_machine systemd-analyze security kestrum.service --no-pager | tail -n 1)
step "  systemd-analyze security: ${exposure#→ }"
case $exposure in
  *UNSAFE* | *EXPOSED*) fail "the unit's sandbox is gone: $exposure" ;;
esac

# --- removal -----------------------------------------------------------------------------------

step "apt-get remove, then purge: the service stops; test.conf and the database stay"
WANTS=$ROOT/etc/systemd/system/multi-user.target.wants/kestrum.service
[ -L "$WANTS" ] || fail "systemctl enable made no $WANTS"
in_machine apt-get remove -y -q -o DPkg::Lock::Timeout=60 kestrum >"$RUN/apt-remove.log" 2>&1 || fail "apt-get remove"
[ "$(in_machine systemctl is-active kestrum)" != active ] || fail "kestrum.service still runs after the removal"
in_machine apt-get purge -y -q -o DPkg::Lock::Timeout=60 kestrum >"$RUN/apt-purge.log" 2>&1 || fail "apt-get purge"
[ ! -L "$WANTS" ] || fail "the purge left $WANTS"
[ -f "$ROOT/etc/kestrum/test.conf" ] || fail "the removal took test.conf"
[ -f "$ROOT/var/lib/kestrum/kestrum.db" ] || fail "the removal took the database"
[ ! -e "$ROOT/usr/sbin/kestrum" ] || fail "the removal left /usr/sbin/kestrum"

step "PASS in $((SECONDS - T0)) s"
