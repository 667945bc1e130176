#!/bin/sh
# Before/after figures of the echo waits in one run: BEFORE (default
# owbench_spin, the busy-polling waits; owbench_yield has only the slot wait
# that polls, yielding) and owbench (the bus master's own waits) take turns,
# ROUNDS times each (default 5), and the medians of their rows are printed
# side by side. CPU is the master thread's, in ms per enumeration or cycle.
#
#   cmake --build build --target owbench owbench_spin owbench_yield
#   bench/compare.sh [build dir] [owbench options]
#   ROUNDS=9 bench/compare.sh build --repeat 9 --sizes 1,8,20
#   BEFORE=owbench_yield bench/compare.sh build --latency-us 4000 --sizes 8
set -eu
dir=build
if [ $# -gt 0 ]; then
  dir=$1
  shift
fi
rounds=${ROUNDS:-5}
before=${BEFORE:-owbench_spin}
for program in "$before" owbench; do
  if [ ! -x "$dir/bench/$program" ]; then
    echo "compare.sh: $dir/bench/$program is not built" >&2
    exit 2
  fi
done

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
status=0
i=0
while [ "$i" -lt "$rounds" ]; do
  for side in before after; do
    program=owbench
    [ "$side" = before ] && program=$before
    out=$("$dir/bench/$program" "$@") || status=1
    printf '%s\n' "$out" | awk -v side="$side" '$1 == "enumeration" || $1 == "cycle" || $1 == "one_slot" { print side, $0 }' >>"$rows"
  done
  i=$((i + 1))
done

awk -v rounds="$rounds" -v before="$before" '
function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{
  key = $2 " " $3
  if (!(key in wire)) { order[++rows] = key; wire[key] = $4 }
  took[$1, key] = took[$1, key] " " $5
  ratio[$1, key] = ratio[$1, key] " " ($6 + 0)
  cpu[$1, key] = cpu[$1, key] " " $7
  if ($9 == "FAILED") failed[$1, key] = 1
}
END {
  printf "echo waits before (%s) and after (owbench), median of %d runs each\n", before, rounds
  printf "%-12s %3s %9s | %9s %7s %9s | %9s %7s %9s\n", "work", "N", "wire ms", "before ms", "ratio", "cpu ms", "after ms", "ratio", "cpu ms"
  for (r = 1; r <= rows; r++) {
    k = order[r]
    split(k, part, " ")
    printf "%-12s %3d %9.3f | %9.3f %6.3fx %9.3f | %9.3f %6.3fx %9.3f%s%s\n", part[1], part[2], wire[k],
      median(took["before", k]), median(ratio["before", k]), median(cpu["before", k]),
      median(took["after", k]), median(ratio["after", k]), median(cpu["after", k]),
      failed["before", k] ? "  FAILED before" : "", failed["after", k] ? "  FAILED after" : ""
  }
}' "$rows"
exit "$status"
