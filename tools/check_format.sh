#!/usr/bin/env bash
# Keeps the C++ sources in the project's format (.clang-format at the top of the tree), so a
# change shows only what it changes. Fix a failure with: clang-format -i FILE...
#   check_format.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
command -v clang-format >/dev/null || { echo "SKIP: clang-format not installed"; exit 77; }
# Tracked files when this is a git checkout; otherwise every source file in the tree.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print)
fi
[ ${#files[@]} -gt 0 ] || { echo "no sources found" >&2; exit 1; }
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} files in format"
