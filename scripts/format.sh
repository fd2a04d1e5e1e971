#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the project's .clang-format.
#   bash scripts/format.sh           rewrites the files in place
#   bash scripts/format.sh --check   changes nothing; fails, naming the files, on any drift
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || { echo "format: clang-format not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
if [ "${1:-}" = --check ]; then
  drift=()
  for f in "${files[@]}"; do
    if ! clang-format "$f" | cmp -s "$f" -; then drift+=("$f"); fi
  done
  if [ "${#drift[@]}" -gt 0 ]; then
    echo "format: not formatted as .clang-format says (bash scripts/format.sh fixes them):" >&2
    printf '  %s\n' "${drift[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files as .clang-format says"
else
  clang-format -i "${files[@]}"
fi
