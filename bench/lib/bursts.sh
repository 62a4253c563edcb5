# shellcheck shell=bash
# Tone bursts for the delay benchmarks: make them, find their onsets in a recording, pair
# each heard onset with the sent one before it, and summarize the lags.
#   source bench/lib/bursts.sh

# Bursts: 40 ms of 1 kHz every 500 ms from 1 s on, as raw 8 kHz s16le mono, and a WAV copy.
bursts() {
    sox -n -r 8000 -c 1 -b 16 -e signed "$1" synth 0.04 sine 1000 vol 0.4 pad 0 0.46 \
        repeat "$(($2 * 2 - 3))" pad 1 0
}

# onsets FILE.raw: the sample index of each burst's start (after at least 200 ms of quiet).
onsets() {
    od -An -v -t d2 -w2 "$1" | awk '
        { v = $1 < 0 ? -$1 : $1; if (v > 2000) { if (i - last > 1600) print i; last = i } i++ }'
}

# lags REF_ONSETS HEARD_ONSETS: each heard onset against the latest sent one before it.
lags() {
    awk 'NR == FNR { ref[n++] = $1; next }
         { best = -1; for (k = 0; k < n; k++) if (ref[k] <= $1 && $1 - ref[k] < 3200) best = ref[k]
           if (best >= 0) printf "%.1f %.1f\n", ($1 - best) / 8.0, best / 8000.0 }' "$1" "$2"
}

# summary NAME LAGS_FILE: count, min, median, max in ms; the bursts more than 20 ms over the
# median, with the second of the call at which each was said.
summary() {
    sort -g "$2" | awk -v name="$1" '{ v[NR] = $1; at[NR] = $2 } END {
        if (NR == 0) { printf "%-28s no bursts heard\n", name; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%-28s bursts %4d   lag min %6.1f   median %6.1f   max %6.1f ms   (max - median %.1f)\n",
            name, NR, v[1], m, v[NR], v[NR] - m
        late = ""; n = 0
        for (i = 1; i <= NR; i++) if (v[i] > m + 20) { n++; late = late sprintf(" %.0f ms at %.1f s;", v[i], at[i]) }
        if (n) printf "%-28s %d burst%s over median + 20 ms:%s\n", "", n, n == 1 ? "" : "s", late }'
}
