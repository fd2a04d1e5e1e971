#!/usr/bin/env bash
# docs/kestrum.8 renders without warnings and documents what the program and
# the example configuration actually have: every option of the usage text,
# every configuration key, the exit statuses, and the rotation steps in order.
# Usage: manpage_test.sh <kestrum binary> <source dir>
set -uo pipefail
bin=$(realpath "$1") src=$2
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../packaging/lib.sh"
page=$src/docs/kestrum.8

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed"
[ -z "$warnings" ] || fail "groff warnings: $warnings"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warnings: $warnings"
fi
if command -v mandoc >/dev/null; then
  warnings=$(mandoc -Tlint -Wwarning "$page" 2>&1)
  [ -z "$warnings" ] || fail "mandoc -Tlint: $warnings"
fi

text=$scratch/kestrum.txt
groff -man -Tascii -P-cbou -rLL=200n "$page" 2>/dev/null >"$text"
# section NAME: the rendered lines from the heading NAME to the next heading.
section() { awk -v s="$1" '/^[A-Z]/ {on = ($0 == s); next} on' "$text"; }
# tags NAME: the .TP tags of a section of the source, when set in bold.
tags() {
  awk -v s=".SH $1" '/^\.SH/ {on = ($0 == s || $0 == ".SH \"" substr(s, 5) "\""); next}
    on && tp && /^\.B / {print $2} {tp = on && /^\.TP/}' "$page"
}

for s in NAME SYNOPSIS DESCRIPTION OPTIONS CONFIGURATION "KEY ROTATION" LOGGING BACKUPS \
         "EXIT STATUS" SIGNALS LIMITS FILES "SEE ALSO"; do
  grep -qx "$s" "$text" || fail "no section $s"
done

# Every option that the program's usage text lists.
if [ "$(id -u)" -eq 0 ]; then
  options=$(cd "$scratch" && "$bin" -h 2>&1 >/dev/null | sed -n 's/^  -\([a-z-]*\) .*/\1/p')
  [ -n "$options" ] || fail "no options found in the usage text of $bin"
  for o in $options h help; do
    section OPTIONS | grep -qE "^ +-$o( |=|$)" || fail "option -$o not documented under OPTIONS"
  done
else
  echo "not root: the usage text is not compared"
fi

# Every key of the example configuration, and no other.
keys=$(sed -nE 's/^#?([a-z0-9_]+) = .*/\1/p' "$src/packaging/test.conf.example" | sort)
documented=$(tags CONFIGURATION | sort)
[ "$keys" = "$documented" ] || fail "configuration keys: documented '$(tr '\n' ' ' <<<"$documented")', example has '$(tr '\n' ' ' <<<"$keys")'"

# The limits, as the server's constants set them.
limits=$(tags LIMITS | tr '\n' ' ')
constant() { sed -nE "s/.*constexpr .* $1\{?( = )?([0-9']+).*/\2/p" "$src/src/http/server.h" | tr -d "'"; }
for c in kHeadTimeout kIdleTimeout kStallTimeout; do
  v=$(constant "$c")
  [ -n "$v" ] || fail "no constant $c in src/http/server.h"
  grep -qw -- "$v" <<<"$limits" || fail "$c ($v s) is not under LIMITS: $limits"
done
[ "$(constant kMaxConnections)" = 10000 ] && grep -q "10,000" <<<"$limits" || fail "kMaxConnections is not under LIMITS"

statuses=$(tags "EXIT STATUS" | tr '\n' ' ')
[ "$statuses" = "0 1 2 " ] || fail "exit statuses documented: '$statuses', want '0 1 2 '"

# Rotation: stop, rotate, put the new key into test.conf, start.
rotation=$(section "KEY ROTATION")
line_of() { grep -nF -- "$1" <<<"$rotation" | head -n1 | cut -d: -f1; }
stop=$(line_of "systemctl stop kestrum") rotate=$(line_of "kestrum -rotate-aes-key")
update=$(line_of "into test.conf") start=$(line_of "systemctl start kestrum")
if [ -z "$stop" ] || [ -z "$rotate" ] || [ -z "$update" ] || [ -z "$start" ]; then
  fail "rotation procedure incomplete: stop=$stop rotate=$rotate update=$update start=$start"
elif ! [ "$stop" -lt "$rotate" ] || ! [ "$rotate" -lt "$update" ] || ! [ "$update" -lt "$start" ]; then
  fail "rotation steps out of order: stop=$stop rotate=$rotate update=$update start=$start"
fi

finish
