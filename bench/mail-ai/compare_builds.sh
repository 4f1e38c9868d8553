#!/bin/sh
# Two builds of the AI operation bench side by side: OLD_BENCH (a copy of
# mail-ai-bench from the tree before a change) and NEW_BENCH take turns,
# PAIRS times, each for 3 rounds of ITERATIONS runs a side with OLD_CORE
# (the core of the tree before, in a folder of its own) as the bench's
# third side. Each invocation gives its ratios to its own bare spawn, so an
# old bench's "with OTHER_CORE" line is the old host with the old core and a
# new bench's "whole operation" line the new host with the new core.
#   compare_builds.sh OLD_BENCH NEW_BENCH OLD_CORE [PAIRS = 5] [ITERATIONS = 100]
set -eu
old=$1 new=$2 core=$3 pairs=${4:-5} iterations=${5:-100}
i=0
while [ "$i" -lt "$pairs" ]; do
  for side in "$old" "$new"; do
    echo "== $side (pair $((i + 1)); load $(cut -d' ' -f1-3 /proc/loadavg))"
    "$side" "$iterations" 3 "$core" |
      grep -E '/ bare spawn|in CPU time|bare spawn of|whole operation  |OTHER_CORE  |text/complete|start, handshake|shutdown after the call'
  done
  i=$((i + 1))
done
