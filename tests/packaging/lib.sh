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

# gzip_n FILE: compressed as `gzip -9n` does it: no file name and no time
# stamp in the header, the maximum-compression flag set.
gzip_n() {
  local head
  head=$(od -An -tx1 -N10 "$1" | tr -d ' \n')
  [ "${head:0:6}" = 1f8b08 ] || { fail "$1: not gzip"; return; }
  (( (16#${head:6:2} & 16#08) == 0 )) || fail "$1: the gzip header holds a file name (not gzip -n)"
  [ "${head:8:8}" = 00000000 ] || fail "$1: the gzip header holds a time stamp (not gzip -n)"
  [ "${head:16:2}" = 02 ] || fail "$1: not compressed at level 9"
}

# check_copyright FILE MAINTAINER: a machine-readable (DEP-5) copyright file
# whose Files paragraphs each name a licence that a stand-alone License
# paragraph spells out.
check_copyright() {
  local file=$1 maintainer=$2 problems
  problems=$(awk -v maint="$maintainer" '
    BEGIN { RS = ""; FS = "\n" }
    {
      delete f; field = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^[ \t]/) { if (field == "") print "paragraph " NR ": continuation line before any field"; else f[field]++; continue }
        if ($i !~ /^[A-Za-z-]+:/) { print "paragraph " NR ": not a field: " $i; continue }
        field = substr($i, 1, index($i, ":") - 1)
        value[field] = $i; sub(/^[^:]*:[ \t]*/, "", value[field])
        f[field] = 0
      }
      if (NR == 1) {
        if (value["Format"] != "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
          print "header: Format is \"" value["Format"] "\""
        if (value["Upstream-Name"] != "kestrum") print "header: Upstream-Name is \"" value["Upstream-Name"] "\""
        if (value["Upstream-Contact"] != maint) print "header: Upstream-Contact is \"" value["Upstream-Contact"] "\""
      } else if ("Files" in f) {
        files++
        if (!("Copyright" in f) || value["Copyright"] == "") print "Files paragraph " NR ": no Copyright"
        if (!("License" in f) || value["License"] == "") print "Files paragraph " NR ": no License"
        else used[value["License"]] = NR
      } else if ("License" in f) {
        if (f["License"] == 0) print "License paragraph " value["License"] ": no text"
        else defined[value["License"]] = 1
      } else print "paragraph " NR ": neither Files nor License"
      delete value
    }
    END {
      if (!files) print "no Files paragraph"
      for (l in used) if (!(l in defined)) print "licence " l " is not spelled out in a License paragraph"
    }' "$file")
  [ -z "$problems" ] || fail "$file is not machine-readable copyright: $problems"
}

# check_changelog FILE.gz VERSION MAINTAINER: a Debian changelog whose newest
# entry is VERSION, signed by MAINTAINER with an RFC 5322 date.
check_changelog() {
  local file=$1 version=$2 maintainer=$3 text trailer
  gzip_n "$file"
  text=$(gzip -dc "$file") || { fail "$file does not decompress"; return; }
  grep -qE "^kestrum \(${version//./\\.}\) [a-z-]+; urgency=(low|medium|high|emergency|critical)\$" \
    <<<"$(head -n 1 <<<"$text")" || fail "$file: newest entry is '$(head -n 1 <<<"$text")', want version $version"
  trailer=$(grep -m1 '^ -- ' <<<"$text")
  [[ "$trailer" == " -- $maintainer  "* ]] || fail "$file: trailer '$trailer' is not signed '$maintainer'"
  date -d "${trailer#" -- $maintainer  "}" >/dev/null 2>&1 || fail "$file: trailer date unreadable: '$trailer'"
  grep -q '^  \* ' <<<"$text" || fail "$file: no change listed"
}

# check_installed_docs ROOT VERSION MAINTAINER MANPAGE: the documentation that
# an install under ROOT (the prefix or the package's /usr) holds, and a
# stripped binary.
check_installed_docs() {
  local root=$1 version=$2 maintainer=$3 manpage=$4 th
  gzip_n "$root/share/man/man8/kestrum.8.gz"
  gzip -dc "$root/share/man/man8/kestrum.8.gz" | cmp -s - "$manpage" ||
    fail "share/man/man8/kestrum.8.gz is not $manpage"
  th=$(gzip -dc "$root/share/man/man8/kestrum.8.gz" | grep -m1 '^\.TH ')
  [[ "$th" == *"\"Kestrum $version\""* ]] || fail "the manual page's title line names no version $version: $th"
  gzip -dc "$root/share/man/man8/kestrum.8.gz" | grep -q '@[A-Z_]*@' && fail "the manual page holds an unreplaced @VARIABLE@"
  check_copyright "$root/share/doc/kestrum/copyright" "$maintainer"
  check_changelog "$root/share/doc/kestrum/changelog.gz" "$version" "$maintainer"
  readelf -S "$root/sbin/kestrum" | grep -q '\.symtab' && fail "sbin/kestrum is not stripped"
  return 0
}
