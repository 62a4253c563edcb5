#!/usr/bin/env bash
# The documentation against the programs: each man page renders without a warning, names
# every option that the program's own usage names, and has its sections; the dispatch
# reference has a row for every DISPID of the public header; the desktop entry is valid.
# Usage: docs.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: docs.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-docs-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v man >/dev/null || { echo "SKIP: no man"; exit 77; }

render() {  # render PAGE OUT: man -l, failing on any warning
    MANWIDTH=100 LC_ALL=C.UTF-8 man -l --warnings=all "$1" >"$2" 2>"$tmp/warnings" || fail "man -l $1"
    [ ! -s "$tmp/warnings" ] || { cat "$tmp/warnings" >&2; fail "$1 renders with warnings"; }
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES; do
        grep -q "^$section" "$2" || fail "$1 has no $section section"
    done
}
# Every --option and -x of a usage text must be in the rendered page.
covers() {  # covers PAGE_TEXT USAGE_TEXT
    local opt
    for opt in $(grep -oE '(^|[[ ])--?[a-z][a-z-]*' <<<"$2" | tr -d '[ ' | sort -u); do
        grep -qE -- "(^|[^A-Za-z0-9-])$opt([^A-Za-z0-9-]|\$)" "$1" || fail "the page does not describe $opt"
    done
}

# The options a page lists under OPTIONS (the .TP entries) and those a help text lists (its
# lines that start with an option): the same, since both come from one table.
page_options() {  # page_options PAGE
    awk '/^\.SH /{ on = ($2 == "OPTIONS") } on && tp { print } { tp = on && /^\.TP/ }' "$1" |
        sed 's/\\-/-/g' | grep -oE -- '--[a-z][a-z-]*' | sort -u
}
help_options() {  # help_options HELP_TEXT
    grep -oE '^ +(-[a-z], )?--[a-z][a-z-]*' <<<"$1" | grep -oE -- '--[a-z-]+' | sort -u
}
same_options() {  # same_options PAGE HELP_TEXT
    local diff
    diff=$(diff <(page_options "$1") <(help_options "$2")) ||
        fail "$(basename "$1") and the help differ in their options (< page only, > help only): $diff"
}

echo "--- quorvel.1"
render "$src/docs/man/quorvel.1" "$tmp/quorvel.txt"
quorvel=$build/hosts/quorvel
usage=$("$quorvel" --help)$'\n'$("$quorvel" call --help)$'\n'$("$quorvel" script --help 2>&1)
for cmd in $(grep -oE '^ *(usage:)? *quorvel [a-z-]+' <<<"$usage" | awk '{ print $NF }' | sort -u); do
    grep -qE "^ {7}$cmd|quorvel $cmd" "$tmp/quorvel.txt" || fail "quorvel.1 does not describe the command $cmd"
done
covers "$tmp/quorvel.txt" "$usage"
same_options "$src/docs/man/quorvel.1" "$("$quorvel" call --help)"
"$quorvel" call --remot x 2>"$tmp/err" && fail "an unknown option was taken"
[ "$(wc -l <"$tmp/err")" -eq 1 ] && grep -q "'--remot'; did you mean --remote?.*--help" "$tmp/err" ||
    fail "the unknown option's error: $(cat "$tmp/err")"

echo "--- quorvel-gui.1"
render "$src/docs/man/quorvel-gui.1" "$tmp/gui.txt"
if [ -x "$build/hosts/quorvel-gui" ]; then
    gui=$(QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$tmp "$build/hosts/quorvel-gui" --help 2>&1 || true)
    grep -q 'usage: quorvel-gui' <<<"$gui" || fail "no usage from quorvel-gui --help: $gui"
    covers "$tmp/gui.txt" "$gui"
    same_options "$src/docs/man/quorvel-gui.1" "$gui"
fi

echo "--- the dispatch reference"
ref=$src/docs/dispatch.md
n=0
while read -r name id; do
    grep -qE "^\| $id \| \`$name\` \|" "$ref" || fail "dispatch.md has no row for $name ($id)"
    n=$((n + 1))
done < <(sed -nE 's/^ *dispid([A-Za-z]+) = (-?[0-9]+),.*/\1 \2/p' "$src/include/quorvel/dispatch.h")
# Every row of the reference's table is a member of dispatch.h, and the thirteen first ones
# are all there.
rows=$(grep -cE '^\| -?[0-9]+ \| `[A-Za-z]+` \|' "$ref")
[ "$n" -ge 13 ] && [ "$n" -eq "$rows" ] ||
    fail "dispatch.h has $n members, dispatch.md's table $rows rows"

if command -v desktop-file-validate >/dev/null; then
    echo "--- the desktop entry"
    desktop-file-validate "$src/packaging/quorvel-gui.desktop" || fail "the desktop entry is not valid"
fi
echo "OK"
