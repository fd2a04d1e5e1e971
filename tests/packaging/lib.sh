# shellcheck shell=bash
# Shared by the packaging and documentation checks: failure reporting, a
# scratch directory removed on exit, and the systemd unit checks.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrum-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# unit_value FILE KEY: every value of KEY, one per line.
unit_value() {
  sed -n "s/^$2=//p" "$1"
}

# check_unit FILE BINARY: the unit starts BINARY as a daemon that can still
# drive wg and wg-quick on wg0, and systemd-analyze finds nothing to say.
check_unit() {
  local unit=$1 binary=$2
  [ "$(unit_value "$unit" ExecStart)" = "$binary" ] ||
    fail "$unit: ExecStart is '$(unit_value "$unit" ExecStart)', want '$binary'"
  [ "$(unit_value "$unit" WorkingDirectory)" = /etc/kestrum ] || fail "$unit: WorkingDirectory is not /etc/kestrum"
  [ "$(unit_value "$unit" User)" = root ] || fail "$unit: not run as root"
  [ "$(unit_value "$unit" Restart)" = on-failure ] || fail "$unit: Restart is not on-failure"
  unit_value "$unit" After | grep -qw 'wg-quick@wg0.service' || fail "$unit: not ordered after wg-quick@wg0.service"
  unit_value "$unit" Wants | grep -qw 'wg-quick@wg0.service' || fail "$unit: does not want wg-quick@wg0.service"
  unit_value "$unit" StateDirectory | grep -qw kestrum || fail "$unit: no StateDirectory=kestrum for the database"
  [ "$(unit_value "$unit" LimitCORE)" = 0 ] || fail "$unit: LimitCORE is not 0 (a core file would hold the keys)"

  # What wg and wg-quick save need from the sandbox.
  case "$(unit_value "$unit" ProtectSystem)" in
    strict) unit_value "$unit" ReadWritePaths | grep -q '/etc/wireguard' ||
              fail "$unit: ProtectSystem=strict without /etc/wireguard writable" ;;
    full | yes | true) unit_value "$unit" ReadWritePaths | grep -q '/etc/wireguard' ||
              fail "$unit: /etc is read-only but /etc/wireguard is not made writable" ;;
  esac
  local caps families
  caps=$(unit_value "$unit" CapabilityBoundingSet)
  if [ -n "$caps" ]; then
    echo "$caps" | grep -qw CAP_NET_ADMIN || fail "$unit: CAP_NET_ADMIN not in the bounding set"
  fi
  families=$(unit_value "$unit" RestrictAddressFamilies)
  if [ -n "$families" ]; then
    for f in AF_UNIX AF_NETLINK AF_INET AF_INET6; do
      echo "$families" | grep -qw "$f" || fail "$unit: $f not allowed"
    done
  fi
  grep -Eq '^(PrivateNetwork|PrivateUsers|DynamicUser)=(yes|true)' "$unit" &&
    fail "$unit: sandboxing that cuts the service off wg0 or root"
  grep -Eq '^(InaccessiblePaths|ReadOnlyPaths)=.*(/etc/wireguard|/run|/var/run)' "$unit" &&
    fail "$unit: hides or freezes a path that wg or wg-quick writes"

  local out
  if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify $unit: $out"
  fi
}
