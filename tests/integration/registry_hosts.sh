#!/usr/bin/env bash
# What every host says about a registry it cannot trust: a damaged registry file is named
# with its line by regsvr, script, call and the GUI, and is never overwritten; a registered
# module path that is relative, or names a file other users can change, is refused with the
# reason and the way to register again; a writer held up by another process's lock gives up
# with a clear message.
# Usage: registry_hosts.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: registry_hosts.sh BUILD_DIR}" && pwd)
bin="$build/hosts/quorvel"
gui="$build/hosts/quorvel-gui"
module="$build/lib/libquorvel.so"
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
[ -f "$module" ] || { echo "missing $module" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-reghosts-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export QUORVEL_REGISTRY="$tmp/registry"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp"
unset QUORVEL_MIC QUORVEL_SPEAKER
# shellcheck source=lib/ports.sh
source "$(dirname "$0")/lib/ports.sh"
port=$(free_udp_ports 1)

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_in() {  # expect_in OUTPUT TEXT
    grep -Fq -- "$2" <<<"$1" || fail "missing '$2' in:"$'\n'"$1"
}
printf 'EndAudio\n' >"$tmp/end.qvs"

echo "--- a damaged registry file"
printf '[HKEY_CLASSES_ROOT\\QUORVEL.QuorvelCtrl.1]\n@="Kestrune"\n"CLSID"={12}\n' >"$QUORVEL_REGISTRY"
cp "$QUORVEL_REGISTRY" "$tmp/damaged"
damaged="the registry file $QUORVEL_REGISTRY is damaged at line 3"
if out=$("$bin" regsvr "$module" 2>&1); then fail "regsvr succeeded on a damaged file"; fi
echo "$out"
expect_in "$out" "$damaged"
if out=$("$bin" script --mic null --speaker null "$tmp/end.qvs" 2>&1); then fail "script ran"; fi
echo "$out"
expect_in "$out" "$damaged"
if out=$(timeout 30 "$bin" call --mic null --speaker null --local "127.0.0.1:$port" \
        --remote "127.0.0.1:$port" </dev/null 2>&1); then fail "call ran"; fi
echo "$out"
expect_in "$out" "$damaged"
if [ -x "$gui" ]; then
    if out=$(QT_QPA_PLATFORM=offscreen timeout 30 "$gui" --mic null --speaker null 2>&1); then
        fail "the GUI ran"
    fi
    echo "$out"
    expect_in "$out" "$damaged"
fi
cmp -s "$QUORVEL_REGISTRY" "$tmp/damaged" || fail "the damaged file was changed"
rm -f "$QUORVEL_REGISTRY"

echo "--- registered module paths the hosts will not load"
"$bin" regsvr "$module" >/dev/null || fail "regsvr failed"
real=$(realpath "$module")
sed "s|@=\"$real\"|@=\"libquorvel.so\"|" "$QUORVEL_REGISTRY" >"$tmp/relative"
grep -Fq '@="libquorvel.so"' "$tmp/relative" || fail "no module path to change in the registry"
cp "$tmp/relative" "$QUORVEL_REGISTRY"
if out=$("$bin" script --mic null --speaker null "$tmp/end.qvs" 2>&1); then fail "a relative path loaded"; fi
echo "$out"
expect_in "$out" '"libquorvel.so", which is not an absolute path'
expect_in "$out" "quorvel regsvr /full/path/libquorvel.so"

cp "$module" "$tmp/libquorvel.so"
chmod 0666 "$tmp/libquorvel.so"
sed "s|@=\"libquorvel.so\"|@=\"$tmp/libquorvel.so\"|" "$tmp/relative" >"$QUORVEL_REGISTRY"
if out=$("$bin" script --mic null --speaker null "$tmp/end.qvs" 2>&1); then fail "a writable module loaded"; fi
echo "$out"
expect_in "$out" "can be changed by other users (mode 0666)"
chmod 0644 "$tmp/libquorvel.so"
out=$("$bin" script --mic null --speaker null "$tmp/end.qvs" 2>&1) || fail "a safe copy did not load: $out"
expect_in "$out" "EndAudio -> TRUE"

echo "--- root's module in another user's folder, swapped for theirs: never loaded"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && command -v cc >/dev/null; then
    chmod 0711 "$tmp"
    mkdir -m 1777 "$tmp/shared"
    theirs="$tmp/shared/theirs"
    mkdir -m 0755 "$theirs"
    # Their module ends the host with 99 the moment it is loaded.
    printf '#include <unistd.h>\n__attribute__((constructor)) static void owned(void) { write(2, "OWNED\\n", 6); _exit(99); }\n' >"$tmp/evil.c"
    cc -shared -fPIC -o "$theirs/evil.so" "$tmp/evil.c"
    cp "$module" "$theirs/root.so"
    chown 65534:65534 "$theirs" "$theirs/evil.so"
    cp "$theirs/root.so" "$theirs/mod.so"
    sed "s|@=\"libquorvel.so\"|@=\"$theirs/mod.so\"|" "$tmp/relative" >"$QUORVEL_REGISTRY"
    # As nobody: the registered name becomes a link to root's file, then their own file, and
    # again, as fast as it goes.
    setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '
        cd "$1" || exit 1
        while :; do
            ln -sf root.so n1 && mv -T n1 mod.so
            ln -f evil.so n2 && mv -T n2 mod.so
        done' swapper "$theirs" &
    swapper=$!
    loaded=0 refused=0
    for _ in $(seq 300); do
        rc=0
        out=$("$bin" script --mic null --speaker null "$tmp/end.qvs" 2>&1) || rc=$?
        if [ "$rc" -eq 99 ] || grep -q OWNED <<<"$out"; then loaded=$((loaded + 1)); fi
        if grep -q "the folder $theirs belongs to another user (uid 65534)" <<<"$out"; then
            refused=$((refused + 1))
        fi
    done
    kill "$swapper"
    wait "$swapper" 2>/dev/null || true
    echo "300 starts: their module loaded $loaded times, refused for the folder $refused times"
    [ "$loaded" -eq 0 ] || fail "the other user's module was loaded"
    [ "$refused" -eq 300 ] || fail "not every start was refused for the folder"
else
    echo "skipped: needs root (to act as a second user), setpriv and cc"
fi

echo "--- a writer held up by another process's lock"
rm -f "$QUORVEL_REGISTRY"
if command -v flock >/dev/null; then
    # The holder becomes the sleep itself, so ending it lets the lock go.
    ( exec 9>"$QUORVEL_REGISTRY.lock"; flock 9; exec sleep 30 ) &
    holder=$!
    # Wait (bounded) until the holder has the lock.
    for _ in $(seq 100); do flock -n "$QUORVEL_REGISTRY.lock" true || break; sleep 0.05; done
    if out=$("$bin" regsvr "$module" 2>&1); then fail "regsvr succeeded under another's lock"; fi
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    echo "$out"
    expect_in "$out" "the registry is locked by another process"
    [ ! -e "$QUORVEL_REGISTRY" ] || fail "the registry was written meanwhile"
fi
echo "PASS"
