#!/usr/bin/env bash
# Builds the Debian package with CPack, checks its metadata and contents, and
# runs what it holds from a scratch root: the binary, the unit, the example
# configuration.
# Usage: deb_package_test.sh <cpack> <build dir> <source dir> <version> <maintainer>
set -uo pipefail
cpack=$1 build=$2 src=$3 version=$4 maintainer=$5
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack -G DEB failed"
  finish
fi
debs=("$scratch"/out/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "want one .deb, got: ${debs[*]}"
  finish
fi
deb=${debs[0]}

# Metadata.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestrum ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
# The project with an address of its own: no person, no local account.
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer is '$(field Maintainer)', want '$maintainer'"
[[ "$maintainer" =~ ^Kestrum\ [a-z]+\ \<[a-z0-9.-]+@[a-z0-9-]+\.[a-z0-9.-]+\>$ ]] ||
  fail "Maintainer '$maintainer' does not name the project with a non-local address"
email=${maintainer#*<} email=${email%>}
grep -qxF "    email: $email" "$src/docs/openapi.yaml" || fail "docs/openapi.yaml names another contact than $email"
grep -qxF "  version: $version" "$src/docs/openapi.yaml" || fail "docs/openapi.yaml names another version than $version"
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for dep in wireguard-tools libsqlite3-0 libssl3 libc6 libstdc++6; do
  grep -qx "$dep" <<<"$depends" || fail "Depends lacks $dep: $(field Depends)"
done
# Every shared library the binary loads comes from a declared dependency.
dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/sbin/kestrum
arch=$(dpkg --print-architecture)
needed=$(objdump -p "$bin" | awk '/NEEDED/ {print $2}')
patterns=()
for lib in $needed; do patterns+=("*/$lib"); done
owners=$(dpkg -S "${patterns[@]}" 2>/dev/null | grep "^[^:]*:$arch: ")
for lib in $needed; do
  owner=$(grep "/$lib\$" <<<"$owners" | head -n1 | cut -d: -f1)
  [ -n "$owner" ] || { fail "$lib: no installed $arch package provides it"; continue; }
  grep -qx "$owner" <<<"$depends" || fail "$lib comes from $owner, which is not in Depends"
done

# The example is not a conffile and nothing is shipped under /etc, so an
# upgrade or removal never touches the operator's test.conf.
dpkg-deb -e "$deb" "$scratch/control"
[ ! -e "$scratch/control/conffiles" ] || fail "conffiles present: $(cat "$scratch/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || { fail "no executable $script"; continue; }
  sh -n "$scratch/control/$script" || fail "$script: syntax error"
  grep -q 'test.conf' "$scratch/control/$script" && grep -Eq '(rm|mv|cp|>) .*test\.conf' "$scratch/control/$script" &&
    fail "$script writes or removes test.conf"
done

# Contents: exactly these files, owned by root, with these modes.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
want=$(sort <<'EOF'
-rwxr-xr-x root/root ./usr/sbin/kestrum
-rw-r--r-- root/root ./usr/lib/systemd/system/kestrum.service
-rw-r--r-- root/root ./usr/share/doc/kestrum/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/kestrum/copyright
-rw-r--r-- root/root ./usr/share/doc/kestrum/examples/test.conf
-rw-r--r-- root/root ./usr/share/man/man8/kestrum.8.gz
EOF
)
[ "$listing" = "$want" ] || fail "package contents:
$listing
want:
$want"

# The binary logs first and refuses to run unless root, then prints its usage.
if [ "$(id -u)" -eq 0 ]; then
  (cd "$scratch" && "$bin" -h >"$scratch/h.out" 2>"$scratch/h.err")
  status=$?
  [ "$status" -eq 0 ] || fail "kestrum -h exited $status"
  grep -q 'msg="Starting Kestrum"' "$scratch/h.out" || fail "kestrum -h did not log its start"
  grep -q -- '-rotate-aes-key string' "$scratch/h.err" || fail "kestrum -h printed no usage: $(cat "$scratch/h.err")"
else
  echo "not root: the packaged binary is not run"
fi

# The unit, with ExecStart pointed at the extracted binary for verification.
unit=$scratch/root/usr/lib/systemd/system/kestrum.service
[ "$(unit_value "$unit" ExecStart)" = /usr/sbin/kestrum ] || fail "packaged ExecStart is not /usr/sbin/kestrum"
sed "s|^ExecStart=/usr/sbin/kestrum|ExecStart=$bin|" "$unit" >"$scratch/kestrum.service"
check_unit "$scratch/kestrum.service" "$bin"

check_installed_docs "$scratch/root/usr" "$version" "$maintainer" "$build/generated/kestrum.8"
# The licence at the root is the Apache License 2.0 that the copyright file
# names; Debian's base-files carries the reference copy.
if [ -f /usr/share/common-licenses/Apache-2.0 ]; then
  cmp -s "$src/LICENSE" /usr/share/common-licenses/Apache-2.0 ||
    fail "LICENSE is not the text of /usr/share/common-licenses/Apache-2.0"
fi

# The example configuration: every key has a comment above it, the secrets
# are left unset so that a copied example refuses to start, and with only the
# secrets added (and paths moved into the scratch directory) it loads.
example=$scratch/root/usr/share/doc/kestrum/examples/test.conf
cmp -s "$example" "$src/packaging/test.conf.example" || fail "packaged example is not packaging/test.conf.example"
for key in auth_token server_public_key_path database_path network_ipv6 endpoint aes_256_secret_key log_level port; do
  line=$(grep -nE "^#?$key = " "$example" | head -n1 | cut -d: -f1)
  if [ -z "$line" ]; then
    fail "example lacks $key"
  elif ! sed -n "$((line - 1))p" "$example" | grep -q '^# '; then
    fail "example: no comment above $key"
  fi
done
for key in auth_token aes_256_secret_key; do
  grep -qE "^[[:space:]]*${key}[[:space:]]*=" "$example" && fail "example ships a value for $key"
done

if [ "$(id -u)" -eq 0 ]; then
  run=$scratch/run
  mkdir -p "$run"
  printf 'c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLTAwMDA=' >"$run/wg0.pub"
  sed -e "s|^server_public_key_path = .*|server_public_key_path = $run/wg0.pub|" \
      -e "s|^database_path = .*|database_path = $run/kestrum.db|" "$example" >"$run/test.conf"

  (cd "$run" && "$bin" >"$run/unset.out" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "the example without secrets: exit $status, want 1"
  grep -q 'missing required config key' "$run/unset.out" || fail "the example without secrets: $(cat "$run/unset.out")"

  printf 'auth_token = %s\naes_256_secret_key = %s\n' 0123456789abcdef0123456789abcdef0123 \
    0123456789abcdef0123456789abcdef >>"$run/test.conf"
  # A rotation on the empty database loads everything and exits without serving.
  (cd "$run" && "$bin" -rotate-aes-key fedcba9876543210fedcba9876543210 >"$run/rotate.out" 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "the completed example: exit $status: $(cat "$run/rotate.out")"
  grep -q 'Rotation complete' "$run/rotate.out" || fail "the completed example: $(cat "$run/rotate.out")"
  [ -f "$run/kestrum.db" ] || fail "the completed example created no database"
fi

finish
