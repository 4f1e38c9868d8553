#!/bin/bash
# Samples the memory of a running kiv-mail every 20 s while a soak drives it:
#   bench/window-soak/sample-memory.sh PATH-OF-KIV-MAIL OUT-FILE SECONDS
# One line per sample and process: Unix time, pid, RSS and PSS in kB (the
# program's own process, not its web processes).
set -eu
program=$1
out=$2
end=$(($(date +%s) + $3))
: >"$out"
while [ "$(date +%s)" -lt "$end" ]; do
  for pid in $(pgrep -f "^$program( |$)" || true); do
    line=$(awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { print r, p }' \
      "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    [ -n "$line" ] && echo "$(date +%s) $pid $line" >>"$out"
  done
  sleep 20
done
