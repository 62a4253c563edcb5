#!/usr/bin/env bash
# Keeps the folders' one-way layers:
#   hosts -> control -> {link, volume} -> {codecs, diag} -> platform (codecs need nothing)
# Fails on an include against the arrows (quoted or in angle brackets), on the platform's
# backends (platform/linux) or fakes (platform/fake) outside the platform and the tests, on a
# system header of a backend (ALSA, sockets, Qt) outside platform/ and hosts/, on rules below
# that the libraries' target_link_libraries do not match (a folder may include what its
# libraries link, and no more), and on a source file or test script that no CMakeLists.txt
# names (explicit lists would leave it out silently). tools/check_layers_test.sh plants each
# kind and sees it refused.
#   check_layers.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# What each folder may include besides itself ("quorvel" is the public host interface in
# include/quorvel). Hosts see the control only through its binary interface and its constant
# data.
declare -A allowed=(
    [platform]=""
    [diag]="platform"
    [codecs]=""
    [link]="codecs diag platform"
    [volume]="diag platform"
    [control]="link volume codecs diag platform quorvel"
    [include]="quorvel"
    [hosts]="platform quorvel control/quorvel_module.h control/resources.h volume/dialog_text.h volume/bitmaps.h volume/level_dlg.h"
)
# The folders an include can name; anything else in angle brackets is a system header.
project_tops=" platform diag codecs link volume control hosts quorvel "

fail=0
report() {
    echo "$1" >&2
    fail=1
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]'
for folder in "${!allowed[@]}"; do
    [ -d "$folder" ] || continue
    while IFS=: read -r file line text; do
        [[ "$text" =~ include[[:space:]]*[\"\<]([^\">]+)[\"\>] ]] || continue
        target=${BASH_REMATCH[1]}
        top=${target%%/*}
        [ "$top" = "$target" ] && continue # a header beside the file, or a system one
        [[ "$project_tops" == *" $top "* ]] || continue
        case "$target" in
            platform/fake/*)
                [[ "$file" == platform/fake/* ]] && continue
                report "$file:$line: the fakes are for tests only: $target"
                continue
                ;;
            platform/linux/*)
                [ "$folder" = platform ] && continue
                report "$file:$line: the backends are the platform's own: $target (use platform/select.h)"
                continue
                ;;
        esac
        [ "$top" = "$folder" ] && continue
        ok=0
        for a in ${allowed[$folder]}; do
            if [ "$a" = "$top" ] || [ "$a" = "$target" ]; then ok=1; fi
        done
        [ $ok -eq 1 ] || report "$file:$line: $folder/ may not include $target"
    done < <(grep -rnE "$include_re" "$folder" --include='*.cpp' --include='*.h' || true)
done

# Backend system headers belong to platform/ and hosts/ only.
while IFS= read -r hit; do
    report "$hit: only platform/ and hosts/ include backend headers"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(alsa/|sys/socket\.h|netinet/|arpa/|netdb\.h|pipewire/|pulse/|spa/|Q[A-Za-z]*>|Qt)' \
    control link volume codecs diag --include='*.cpp' --include='*.h' || true)

# The rules against the build: each library's links to the project's libraries (read from the
# CMakeLists.txt of its folder) may reach only folders its rules allow, and each folder a
# rule allows must be reached by some library of the folder, directly or through what it
# links. A rule that allows more than the build links would let an include through here that
# only the compiler refuses, or the other way round.
rules=""
for folder in "${!allowed[@]}"; do rules+="$folder=${allowed[$folder]}"$'\n'; done
while IFS= read -r problem; do
    report "$problem"
done < <(RULES="$rules" python3 - <<'PY'
import os, re

rules = {}
for line in os.environ["RULES"].splitlines():
    folder, _, allowed = line.partition("=")
    rules[folder] = {a.split("/")[0] for a in allowed.split()} - {"quorvel"}

def calls(name, text):
    # name(...) calls, comments taken out; the arguments as a list of words.
    text = re.sub(r"#[^\n]*", "", text)
    return [m.group(1).split() for m in re.finditer(name + r"\s*\(([^)]*)\)", text)]

folder_of, links = {}, {}
for folder in rules:
    path = os.path.join(folder, "CMakeLists.txt")
    if not os.path.exists(path):
        continue
    text = open(path, encoding="utf-8").read()
    for args in calls("qv_headers", text):
        folder_of[args[0]] = folder
    for args in calls("add_(?:library|executable)", text):
        folder_of.setdefault(args[0], folder)
    for args in calls("target_link_libraries", text):
        deps = [a for a in args[1:] if a not in ("PUBLIC", "PRIVATE", "INTERFACE")]
        links.setdefault(args[0], set()).update(deps)

project = set(folder_of)
for target, deps in sorted(links.items()):
    if target not in folder_of:
        continue
    home = folder_of[target]
    for dep in sorted(deps & project):
        there = folder_of[dep]
        if there != home and there not in rules[home]:
            print(f"{home}/CMakeLists.txt: {target} links {dep} ({there}/), "
                  f"which the rules for {home}/ do not allow")

def reach(target, seen):
    for dep in links.get(target, ()):
        if dep in project and dep not in seen:
            seen.add(dep)
            reach(dep, seen)
    return seen

for home in sorted(rules):
    mine = [t for t, f in folder_of.items() if f == home]
    if not mine:
        continue
    reached = set()
    for t in mine:
        reached |= {folder_of[d] for d in reach(t, set())}
    for allowed in sorted(rules[home] - reached - {home}):
        print(f"tools/check_layers.sh: {home}/ may include {allowed}/, "
              f"but no library of {home}/ links one of {allowed}/")
PY
)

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
