#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the binary, a unit pointing at that
# binary, the compressed manual page and the example configuration.
# Usage: install_test.sh <cmake> <build dir> <source dir>
set -uo pipefail
cmake=$1 build=$2 src=$3
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

prefix=$scratch/prefix
if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "cmake --install failed"
  finish
fi

[ -x "$prefix/sbin/kestrum" ] || fail "no executable sbin/kestrum"
check_unit "$prefix/lib/systemd/system/kestrum.service" "$prefix/sbin/kestrum"
gzip -dc "$prefix/share/man/man8/kestrum.8.gz" | cmp -s - "$src/docs/kestrum.8" ||
  fail "share/man/man8/kestrum.8.gz is not docs/kestrum.8"
cmp -s "$prefix/share/doc/kestrum/examples/test.conf" "$src/packaging/test.conf.example" ||
  fail "share/doc/kestrum/examples/test.conf is not packaging/test.conf.example"

# Every file goes under the prefix: nothing is written to the host's /etc.
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$scratch/install.log" | grep -v "^$prefix/")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

finish
