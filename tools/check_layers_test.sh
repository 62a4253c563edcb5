#!/usr/bin/env bash
# The layer check's own test: in a copy of the tree, plants one fault of each kind that
# tools/check_layers.sh must refuse, and sees it refused with its own message; for a planted
# include, the compiler (the file's own command from BUILD_DIR/compile_commands.json) must
# refuse it too, so the build does not lean on the check alone.
#   check_layers_test.sh SOURCE_DIR [BUILD_DIR]
set -euo pipefail
src=$(cd "${1:?usage: check_layers_test.sh SOURCE_DIR [BUILD_DIR]}" && pwd)
build=${2:+$(cd "$2" && pwd)}
copy=$(mktemp -d "${TMPDIR:-/tmp}/qv-layers.XXXXXX")
trap 'rm -rf "$copy" "$copy".*' EXIT

# The sources as they are, tracked or new, without build trees.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$copy" 2>/dev/null) || true
else
    (cd "$src" && find . -path './build*' -prune -o -type f -print0 | xargs -0 cp --parents -t "$copy")
fi
bash "$copy/tools/check_layers.sh" "$copy" >/dev/null 2>&1 ||
    { bash "$copy/tools/check_layers.sh" "$copy"; echo "FAIL: the check refuses the tree as it is"; exit 1; }


# compiler_refuses TREE FILE HEADER: compiles FILE as planted in TREE with its own command;
# true when the compiler refused it for HEADER.
compiler_refuses() {
    local tree=$1 file=$2 header=$3 cmd
    cmd=$(python3 - "$build/compile_commands.json" "$src/$file" "$tree/$file" <<'PY'
import json, shlex, sys
db, real, planted = sys.argv[1:]
for entry in json.load(open(db)):
    if entry["file"] == real:
        args = shlex.split(entry["command"])
        args = [planted if a == real else a for a in args]
        if "-o" in args:
            i = args.index("-o")
            del args[i:i + 2]
        print("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(args + ["-fsyntax-only"]))
        break
PY
    )
    [ -n "$cmd" ] || { echo "no compile command for $file" >"$tree/compile.out"; return 1; }
    ! bash -c "$cmd" >"$tree/compile.out" 2>&1 && grep -qF "$header" "$tree/compile.out"
}

# plant KIND FILE TEXT WANT [HEADER]: in a copy of its own, appends TEXT to FILE (a new file
# when missing) and runs the check, which must refuse with its message WANT; with HEADER the
# compiler must refuse the file too. Prints "refused: KIND" or what went wrong.
plant() {
    local kind=$1 file=$2 text=$3 want=$4 header=${5:-} tree
    tree=$(mktemp -d "$copy.XXXXXX")
    cp -a "$copy/." "$tree"
    printf '%s\n' "$text" >>"$tree/$file"
    if bash "$tree/tools/check_layers.sh" "$tree" >"$tree/check.out" 2>&1; then
        echo "FAIL: $kind: the check let it through"
    elif ! grep -qF -- "$want" "$tree/check.out"; then
        echo "FAIL: $kind: refused, but not with '$want'"; cat "$tree/check.out"
    elif [ -n "$header" ] && [ -n "$build" ] && ! compiler_refuses "$tree" "$file" "$header"; then
        echo "FAIL: $kind: the check refused it, the compiler did not"; cat "$tree/compile.out"
    else
        echo "refused: $kind"
    fi
    rm -rf "$tree"
}

plant "an include against the arrows, in angle brackets" codecs/adpcm.cpp \
    '#include <link/udp.h>' "codecs/ may not include link/udp.h" link/udp.h >"$copy.out.1" &
plant "an include against the arrows, quoted" diag/log.cpp \
    '#include "link/udp.h"' "diag/ may not include link/udp.h" link/udp.h >"$copy.out.2" &
plant "a fake in a production layer" control/start_stop.cpp \
    '#include "platform/fake/fake_wave.h"' "the fakes are for tests only" platform/fake/fake_wave.h >"$copy.out.3" &
plant "a backend's header in another layer, in angle brackets" link/playout.cpp \
    '#include <platform/linux/wave_backend.h>' "the backends are the platform's own" \
    platform/linux/wave_backend.h >"$copy.out.4" &
plant "a backend's header in a host" hosts/cli/main.cpp \
    '#include "platform/linux/posix_sockets.h"' "the backends are the platform's own" \
    platform/linux/posix_sockets.h >"$copy.out.5" &
plant "a socket header outside the platform" link/udp.cpp \
    '#include <sys/socket.h>' "only platform/ and hosts/ include backend headers" >"$copy.out.6" &
plant "a link that the rules do not allow" codecs/CMakeLists.txt \
    'target_link_libraries(qv_codecs PUBLIC qv_link)' "qv_codecs links qv_link (link/)" >"$copy.out.7" &
plant "a source file that nothing builds" link/stray.cpp \
    '// nothing' "link/stray.cpp: no CMakeLists.txt names it" >"$copy.out.8" &

# A rule that allows more than the build links.
rule_beyond_links() {
    local tree
    tree=$(mktemp -d "$copy.XXXXXX")
    cp -a "$copy/." "$tree"
    sed -i 's/^    \[volume\]="diag platform"$/    [volume]="codecs diag platform"/' "$tree/tools/check_layers.sh"
    if bash "$tree/tools/check_layers.sh" "$tree" >"$tree/check.out" 2>&1; then
        echo "FAIL: a rule beyond the links: the check let it through"
    elif ! grep -qF "volume/ may include codecs/, but no library of volume/ links" "$tree/check.out"; then
        echo "FAIL: a rule beyond the links: not refused for that"; cat "$tree/check.out"
    else
        echo "refused: a rule that allows more than the build links"
    fi
    rm -rf "$tree"
}
rule_beyond_links >"$copy.out.0" &
wait
cat "$copy".out.*
status=0
! grep -q '^FAIL' "$copy".out.* || status=1
rm -f "$copy".out.*

[ -n "$build" ] || echo "(no BUILD_DIR: the compiler's part was not tried)"
[ "$status" -eq 0 ] && echo "all refused"
exit "$status"
