#!/usr/bin/env bash
# Keeps the folders' one-way layers:
#   hosts -> control -> {link, volume} -> {codecs, diag} -> platform
# Fails on a quoted include against the arrows, on a system header of a backend (ALSA,
# sockets, Qt) outside platform/ and hosts/, on the fakes outside tests, and on a source file
# or test script that no CMakeLists.txt names (explicit lists would leave it out silently).
#   check_layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# What each folder may include besides itself ("quorvel" is the public host interface in
# include/quorvel). Hosts see the control only through its binary interface and its constant
# data.
declare -A allowed=(
    [platform]=""
    [diag]="platform"
    [codecs]="platform"
    [link]="codecs diag platform"
    [volume]="codecs diag platform"
    [control]="link volume codecs diag platform quorvel"
    [include]="quorvel"
    [hosts]="platform quorvel control/quorvel_module.h control/resources.h volume/dialog_text.h volume/bitmaps.h volume/level_dlg.h"
)

fail=0
report() {
    echo "$1" >&2
    fail=1
}

for folder in "${!allowed[@]}"; do
    [ -d "$folder" ] || continue
    while IFS=: read -r file line text; do
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$text")
        top=${target%%/*}
        [ "$top" = "$target" ] && continue  # a header beside the file
        case "$target" in
            platform/fake/*)
                [ "$folder" = platform ] && [[ "$file" == platform/fake/* ]] && continue
                report "$file:$line: the fakes are for tests only: $target"
                continue
                ;;
        esac
        [ "$top" = "$folder" ] && continue
        ok=0
        for a in ${allowed[$folder]}; do
            if [ "$a" = "$top" ] || [ "$a" = "$target" ]; then ok=1; fi
        done
        [ $ok -eq 1 ] || report "$file:$line: $folder/ may not include $target"
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" \
        --include='*.cpp' --include='*.h' || true)
done

# Backend system headers belong to platform/ and hosts/ only.
while IFS= read -r hit; do
    report "$hit: only platform/ and hosts/ include backend headers"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(alsa/|sys/socket\.h|netinet/|arpa/|netdb\.h|Q[A-Za-z]*>|Qt)' \
    control link volume codecs diag --include='*.cpp' --include='*.h' || true)

# Every source file is named by the CMakeLists.txt of its folder or of a folder above it.
while IFS= read -r src; do
    dir=$(dirname "$src")
    name=$(basename "$src")
    rel=$name
    found=0
    while :; do
        if [ -f "$dir/CMakeLists.txt" ] &&
            grep -qE "(^|[[:space:]/(])(${rel%.cpp}|$rel)([[:space:])]|\$)" "$dir/CMakeLists.txt"; then
            found=1
            break
        fi
        [ "$dir" = . ] && break
        rel=$(basename "$dir")/$rel
        dir=$(dirname "$dir")
    done
    [ $found -eq 1 ] || report "$src: no CMakeLists.txt names it, so nothing builds it"
done < <(find platform diag codecs link volume control hosts tests bench -name '*.cpp' | sort)

# Every integration script is named in the tests' list.
for script in tests/integration/*.sh; do
    name=$(basename "$script" .sh)
    grep -qE "^[[:space:]]+$name([[:space:])]|\$)" tests/CMakeLists.txt ||
        report "$script: not in the script tests of tests/CMakeLists.txt, so it never runs"
done

if [ $fail -ne 0 ]; then
    echo "layer check failed" >&2
    exit 1
fi
echo "layers ok"
