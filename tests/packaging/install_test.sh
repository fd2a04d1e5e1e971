#!/usr/bin/env bash
# `cmake --install --strip` into a scratch prefix: a stripped binary, a unit
# pointing at that binary, the compressed manual page with the project's
# version, the copyright file, the changelog and the example configuration;
# and the generated version header that the C++ code includes.
# Usage: install_test.sh <cmake> <build dir> <source dir> <version> <maintainer> <c++ compiler>
set -uo pipefail
cmake=$1 build=$2 src=$3 version=$4 maintainer=$5 cxx=$6
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

prefix=$scratch/prefix
if ! "$cmake" --install "$build" --prefix "$prefix" --strip >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  fail "cmake --install failed"
  finish
fi

[ -x "$prefix/sbin/kestrum" ] || fail "no executable sbin/kestrum"
check_unit "$prefix/lib/systemd/system/kestrum.service" "$prefix/sbin/kestrum"
check_installed_docs "$prefix" "$version" "$maintainer" "$build/generated/kestrum.8"
cmp -s "$prefix/share/doc/kestrum/examples/test.conf" "$src/packaging/test.conf.example" ||
  fail "share/doc/kestrum/examples/test.conf is not packaging/test.conf.example"

# The one version: the header that C++ code includes says it, and compiles.
header=$build/generated/kestrum_version.h
grep -qF "kVersion = \"$version\";" "$header" || fail "$header does not hold version $version"
printf '#include "kestrum_version.h"\nstatic_assert(version::kVersion == "%s");\n' "$version" |
  "$cxx" -std=c++23 -fsyntax-only -I "$build/generated" -x c++ - || fail "$header does not compile"

# Every file goes under the prefix: nothing is written to the host's /etc.
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$scratch/install.log" | grep -v "^$prefix/")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

finish
