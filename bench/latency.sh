#!/bin/sh
# The slot wait at adapter latencies: for each latency, owbench_yield (the
# slot wait that polls, yielding, for as long as the echo takes) and owbench
# (the slot wait that polls for one and a half frame times, then blocks in
# poll) take turns through compare.sh, every other wait the same. 8 sensors;
# wall time and the master thread's CPU per enumeration, cycle and single
# read slot (in us), medians of ROUNDS runs (default 5) of a few repetitions
# each, as a Markdown table.
#
#   cmake --build build --target owbench owbench_yield
#   bench/latency.sh [build dir] [latencies in us, default 0 300 1000 4000 16000]
set -eu
dir=build
if [ $# -gt 0 ]; then
  dir=$1
  shift
fi
latencies=${*:-0 300 1000 4000 16000}
here=$(dirname "$0")

echo "| Latency ms | Work | Before ms | Before CPU ms | After ms | After CPU ms | After/before wall | After CPU/wall |"
echo "|---|---|---|---|---|---|---|---|"
status=0
for latency in $latencies; do
  # Fewer repetitions where one enumeration takes seconds.
  repeat=7
  [ "$latency" -ge 1000 ] && repeat=3
  [ "$latency" -ge 4000 ] && repeat=2
  [ "$latency" -ge 16000 ] && repeat=1
  out=$(BEFORE=owbench_yield "$here/compare.sh" "$dir" --sizes 8 --latency-us "$latency" --repeat "$repeat") ||
    status=1
  printf '%s\n' "$out" | awk -v latency="$latency" '
    $1 == "enumeration" || $1 == "cycle" || $1 == "one_slot" {
      # work N wire | before ratio cpu | after ratio cpu
      failed = ""
      for (i = 12; i <= NF; i++)
        failed = failed " " $i
      # A single slot in microseconds, the rest in milliseconds.
      unit = $1 == "one_slot" ? 1000 : 1
      printf "| %g | %s | %.1f | %.1f | %.1f | %.1f | %.3f | %.1f%%%s |\n", latency / 1000, $1 == "one_slot" ? "one slot (us)" : $1,
        $5 * unit, $7 * unit, $9 * unit, $11 * unit, $9 / $5, 100 * $11 / $9, failed
    }'
done
exit "$status"
