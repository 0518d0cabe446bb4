#!/usr/bin/env bash
# The format check: every C++ source of the project (git's list, or every .h
# and .cpp outside build/ when this is no checkout) against .clang-format.
# Prints the places that differ and exits 1 if there are any. Run by the test
# suite (FormatCheck); `clang-format -i FILE` mends a file.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
clang-format --dry-run --Werror "${files[@]}"
