#!/bin/sh
# Two builds of sync-pass-bench, run in turn (old, new, old, new, ...) on the
# same machine, each against its own Dovecot as the bench sets up; prints the
# medians of both resync cases per side, new/old, and the mbsync and raw
# UID FETCH 1:* (FLAGS) baselines of all the runs.
#   run-alternating.sh OLD_BENCH NEW_BENCH [count=10000] [flag changes=1000] \
#     [runs per side=3] [rounds per run=1]
# Pin it for a figure: taskset -c 12-14 bench/sync-pass/run-alternating.sh ...
set -eu
old=$1 new=$2 count=${3:-10000} flags=${4:-1000} runs=${5:-3} rounds=${6:-1}
logs=$(mktemp -d "${TMPDIR:-/tmp}/sync-pass-alternating.XXXXXX")
trap 'rm -rf "$logs"' EXIT

echo "load before: $(cat /proc/loadavg)"
i=1
while [ "$i" -le "$runs" ]; do
  for side in old new; do
    eval bench=\$$side
    if ! "$bench" "$count" "$flags" "$rounds" >"$logs/$side.$i" 2>&1; then
      echo "$side run $i failed:" >&2
      cat "$logs/$side.$i" >&2
      exit 1
    fi
    echo "$side run $i done, load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  i=$((i + 1))
done

# Each case's report line: "  <case>: kiv K s, mbsync M s, raw ... R s; ...",
# followed (in builds that print it) by the path each pass took.
awk -v runs="$runs" -v flags="$flags" '
  function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n ? a[int(n / 2) + 1] : 0
  }
  FNR == 1 { side = FILENAME; sub(/.*\//, "", side); sub(/\..*/, "", side) }
  /^  [^ ].*: kiv [0-9.]+ s, mbsync/ {
    name = $0; sub(/^  /, "", name); sub(/: kiv.*/, "", name)
    kiv[side, name] = kiv[side, name] " " $(match_field("kiv"))
    mbsync[name] = mbsync[name] " " $(match_field("mbsync"))
    raw[name] = raw[name] " " $(match_field("(FLAGS)"))
    last = name
  }
  /folders refreshed per pass/ { sub(/.*full:/, ""); paths[side, last] = paths[side, last] $0 }
  function match_field(word,    i) { for (i = 1; i < NF; i++) if ($i == word) return i + 1 }
  END {
    split("no change|" flags " flags changed", cases, "|")
    for (c = 1; c <= 2; c++) {
      name = cases[c]
      o = median(kiv["old", name]); n = median(kiv["new", name])
      m = median(mbsync[name]); r = median(raw[name])
      printf "%s (%d runs per side):\n", name, runs
      printf "  old %.3f s (%s ), new %.3f s (%s ); new/old %.3f\n", o, kiv["old", name], n, kiv["new", name], o ? n / o : 0
      printf "  mbsync %.3f s, raw UID FETCH 1:* (FLAGS) %.3f s (medians of all runs)\n", m, r
      printf "  old/mbsync %.2f, new/mbsync %.2f, old/raw %.2f, new/raw %.2f\n", o / m, n / m, o / r, n / r
      for (s = 1; s <= 2; s++) {
        side = s == 1 ? "old" : "new"
        if ((side, name) in paths) printf "  %s folders refreshed, skipped/narrowed/full per pass:%s\n", side, paths[side, name]
      }
    }
  }' "$logs"/old.* "$logs"/new.*
echo "load after: $(cat /proc/loadavg)"
