# Tests that run in a private network namespace: nothing outside it is touched, and it goes
# away with the process that holds it. First thing in the script:
#   netns_enter "$0" "$@"    runs the script again inside a fresh namespace and never returns
#                            (exit 77, skipped, where none can be made); inside, returns at once
netns_enter() {
    [ "${QUORVEL_IN_NETNS:-}" != 1 ] || return 0
    command -v unshare >/dev/null || { echo "unshare not found; skipping"; exit 77; }
    command -v ip >/dev/null || { echo "ip (iproute2) not found; skipping"; exit 77; }
    # As root a network namespace alone; otherwise inside a user namespace of our own.
    local ns
    if [ "$(id -u)" -eq 0 ]; then ns=(unshare --net); else ns=(unshare --net --map-root-user); fi
    if ! "${ns[@]}" true 2>/dev/null; then
        echo "cannot create a network namespace here; skipping"
        exit 77
    fi
    QUORVEL_IN_NETNS=1 exec "${ns[@]}" bash "$@"
}
