#!/usr/bin/env bash
# The installed tree on its own: `cmake --install` into a temporary prefix, which is then
# moved elsewhere (every path inside must be relative), the example host of examples/ built
# against that tree only, once through find_package and once through pkg-config, and the two
# builds holding a loopback call with each other on null and WAV devices. Also: the installed
# `quorvel` runs from the moved tree and registers the installed module, and the example then
# finds the control by its ProgID.
# Usage: install_example.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: install_example.sh BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-install-XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# shellcheck source=lib/ports.sh
source "$(dirname "$0")/lib/ports.sh"
export QUORVEL_REGISTRY="$tmp/registry"
unset QUORVEL_LOG_TO_FILE

echo "--- install, then move the tree"
cmake --install "$build" --prefix "$tmp/staged" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install"; }
mv "$tmp/staged" "$tmp/moved"
root="$tmp/moved"
for f in bin/quorvel lib/libquorvel.so lib/libqv_platform.so lib/libquorvel-host.so \
         include/quorvel/quorvel.h lib/cmake/Quorvel/QuorvelConfig.cmake lib/pkgconfig/quorvel.pc \
         share/man/man1/quorvel.1 share/doc/quorvel/docs/dispatch.md; do
    [ -e "$root/$f" ] || fail "$f is not installed"
done
# Every relative link of the installed README leads to an installed file.
doc=$root/share/doc/quorvel
links=$(grep -oE '\]\([^)#]+' "$doc/README.md" | sed 's/^](//' | grep -vE '^[a-z]+:' || true)
[ -n "$links" ] || fail "no links found in the installed README"
for link in $links; do
    [ -e "$doc/$link" ] || fail "the installed README links to $link, which is not installed"
done
if [ -x "$build/hosts/quorvel-gui" ]; then
    for f in bin/quorvel-gui share/man/man1/quorvel-gui.1 share/applications/quorvel-gui.desktop \
             share/icons/hicolor/16x16/apps/quorvel-gui.png share/icons/hicolor/32x32/apps/quorvel-gui.png; do
        [ -e "$root/$f" ] || fail "$f is not installed"
    done
fi
# The public headers include only each other.
if grep -h '#include "' "$root"/include/quorvel/*.h | grep -v '"quorvel/'; then
    fail "an installed header includes something that is not installed"
fi
for elf in "$root"/bin/* "$root"/lib/*.so; do
    readelf -d "$elf" | grep -F "$build" && fail "$elf names the build tree"
    readelf -d "$elf" | grep -q 'RUNPATH.*\$ORIGIN' || fail "$elf has no \$ORIGIN RUNPATH"
done
"$root/bin/quorvel" --version | head -1 | grep -q '^Quorvel 3\.0 for Linux ' || fail "the moved quorvel does not run"

echo "--- the example through find_package"
cmake -S "$src/examples" -B "$tmp/ex-cmake" -DCMAKE_PREFIX_PATH="$root" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=Release >"$tmp/ex-cmake.log" 2>&1 &&
    cmake --build "$tmp/ex-cmake" >>"$tmp/ex-cmake.log" 2>&1 || { cat "$tmp/ex-cmake.log"; fail "find_package build"; }

echo "--- the example through pkg-config"
mkdir "$tmp/ex-pc"
# The installed example's own Makefile, run from a directory of the user's: it builds there.
before=$(ls "$doc/examples")
PKG_CONFIG_PATH="$root/lib/pkgconfig" make -s -C "$tmp/ex-pc" -f "$doc/examples/Makefile" \
    >"$tmp/ex-pc.log" 2>&1 || { cat "$tmp/ex-pc.log"; fail "pkg-config build"; }
[ "$(ls "$doc/examples")" = "$before" ] || fail "the example was built inside the examples folder"

for exe in "$tmp/ex-cmake/call_example" "$tmp/ex-pc/call_example"; do
    readelf -d "$exe" | grep -F "$build" && fail "$exe names the build tree"
done

call_pair() {  # call_pair TAG: the two builds call each other; their outputs in $tmp/TAG.{a,b}
    local tag=$1 a b ports pa pb
    mapfile -t ports < <(free_udp_ports 2)
    pa=${ports[0]} pb=${ports[1]}
    "$tmp/ex-cmake/call_example" 127.0.0.1 "$pa" 127.0.0.1 "$pb" 2 wav:"$tmp/said.wav" null \
        >"$tmp/$tag.a" 2>&1 </dev/null &
    a=$!
    "$tmp/ex-pc/call_example" 127.0.0.1 "$pb" 127.0.0.1 "$pa" 2 null wav:"$tmp/$tag.heard.wav" \
        >"$tmp/$tag.b" 2>&1 </dev/null &
    b=$!
    pids=("$a" "$b")
    wait "$a" || { cat "$tmp/$tag.a"; fail "$tag: the find_package build failed"; }
    wait "$b" || { cat "$tmp/$tag.b"; fail "$tag: the pkg-config build failed"; }
    pids=()
    cat "$tmp/$tag.a" "$tmp/$tag.b"
    for end in a b; do
        grep -Eq '^sent [1-9][0-9]* \(failed 0\), received [1-9][0-9]*, played [1-9]' "$tmp/$tag.$end" ||
            fail "$tag: end $end did not both send and receive"
        # Through a file the example's lines keep their place among the control's.
        awk '/^control from/ { c = NR } /Audio in device opened/ { o = NR } END { exit !(c && o && c < o) }' \
            "$tmp/$tag.$end" || fail "$tag: end $end printed out of order"
    done
}

sox -n -r 8000 -b 16 -c 1 "$tmp/said.wav" synth 2 sine 440 vol 0.5

echo "--- a loopback call, the module found beside libquorvel-host"
call_pair unregistered
grep -Fxq "control from $(realpath "$root/lib/libquorvel.so")" "$tmp/unregistered.a" ||
    fail "the control did not come from the installed module"
# What end b heard is the tone end a said: a WAV file longer than its header.
[ "$(stat -c %s "$tmp/unregistered.heard.wav")" -gt 8000 ] || fail "end b recorded nothing"

echo "--- a port that is taken: the start leaves the link without a socket, and the host sees it"
mapfile -t ports < <(free_udp_ports 2)
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", int(sys.argv[1])))
print("held", flush=True); time.sleep(30)' "${ports[0]}" >"$tmp/holder.out" &
pids=($!)
for _ in $(seq 100); do grep -q held "$tmp/holder.out" && break; sleep 0.05; done
if "$tmp/ex-pc/call_example" 127.0.0.1 "${ports[0]}" 127.0.0.1 "${ports[1]}" 1 null null \
    >"$tmp/taken.out" 2>&1 </dev/null; then
    cat "$tmp/taken.out"; fail "the example ran a call on a port that is taken"
fi
grep -q 'WSAEADDRINUSE' "$tmp/taken.out" && grep -q 'has no socket' "$tmp/taken.out" ||
    { cat "$tmp/taken.out"; fail "no bind failure or no-socket report"; }
kill "${pids[0]}" 2>/dev/null || true
pids=()

echo "--- registered from the moved tree, found by ProgID"
"$root/bin/quorvel" regsvr "$root/lib/libquorvel.so" >/dev/null || fail "regsvr of the installed module"
call_pair registered
grep -Fq "(registered)" "$tmp/registered.a" || fail "the control was not found by its ProgID"
echo "OK"
