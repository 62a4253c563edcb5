# Reading what the impairment proxy (tests/tools/impair_proxy.cpp) did, for the playout tests
# and bench/call_impaired.sh.
#   impair_stalls PROXY.csv     one line "from_ms until_ms" for each stall: a pause of over
#                               100 ms in what the proxy sent, which ends with its burst
#   impair_origin PROXY.out PORT  when the source on 127.0.0.1:PORT said its first sample
#                               (ms on the proxy's clock), as the proxy's summary gives it
impair_stalls() {
    awk -F, 'NR > 1 && $6 != "" { print $6 }' "$1" | sort -g |
        awk 'NR > 1 && $1 - last > 100 { print last, $1 } { last = $1 }'
}
impair_origin() {
    sed -n "s/.* 127\.0\.0\.1:$2=\([-0-9.]*\).*/\1/p" "$1"
}
