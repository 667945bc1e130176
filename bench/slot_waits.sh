#!/bin/sh
# The three slot waits side by side, 8 sensors in wire timing, at each
# adapter latency: owbench_yield (polls, yielding, for as long as the echo
# takes), owbench_brief (polls 130 us, then blocks in poll) and owbench (the
# bus master's own: learns each port's echo delay, sleeps until just before
# it, polls around it). Each round runs the three in turn, in a turning
# order; every other wait is the same in all three. Printed as Markdown:
# the enumeration's and the cycle's wall time and the master thread's CPU,
# min/median/max over ROUNDS rounds (default 5), each round's figure the
# median of its repetitions; then the ratios of each round, paired, with
# the latency floor of the enumeration (every exchange paying the latency
# once: 8 passes of 194 exchanges, plus the wire time).
#
#   cmake --build build --target owbench owbench_yield owbench_brief
#   bench/slot_waits.sh [build dir] [latencies in us, default 0 300 4000]
#   ROUNDS=3 taskset -c 7 bench/slot_waits.sh build 300
set -eu
dir=build
if [ $# -gt 0 ]; then
  dir=$1
  shift
fi
latencies=${*:-0 300 4000}
rounds=${ROUNDS:-5}
for program in owbench owbench_yield owbench_brief; do
  if [ ! -x "$dir/bench/$program" ]; then
    echo "slot_waits.sh: $dir/bench/$program is not built" >&2
    exit 2
  fi
done

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
status=0
for latency in $latencies; do
  # Fewer repetitions where one enumeration takes seconds.
  repeat=7
  [ "$latency" -ge 300 ] && repeat=5
  [ "$latency" -ge 1000 ] && repeat=2
  [ "$latency" -ge 4000 ] && repeat=1
  round=0
  while [ "$round" -lt "$rounds" ]; do
    case $((round % 3)) in
    0) order="owbench_yield owbench_brief owbench" ;;
    1) order="owbench_brief owbench owbench_yield" ;;
    *) order="owbench owbench_yield owbench_brief" ;;
    esac
    for program in $order; do
      out=$("$dir/bench/$program" --sizes 8 --latency-us "$latency" --repeat "$repeat") || status=1
      printf '%s\n' "$out" | awk -v l="$latency" -v p="$program" -v r="$round" '
        /^work / { table = 1; next }
        table && ($1 == "enumeration" || $1 == "cycle") { print l, p, r, $1, $3, $4, $6, $8 }' >>"$rows"
    done
    round=$((round + 1))
  done
done

awk -v rounds="$rounds" '
function sorted(list, v,    n, i, j, t) {
  n = split(list, v, " ")
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n
}
function mmm(list, digits,    v, n, m, f) {
  n = sorted(list, v)
  m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  f = "%." digits "f"
  return sprintf(f " / " f " / " f, v[1], m, v[n])
}
function name(p) { return p == "owbench" ? "learned" : p == "owbench_brief" ? "before" : "polling" }
{
  # latency program round work wire took cpu failed
  key = $1 " " $4
  if (!(key in wire)) { order[++keys] = key; wire[key] = $5 }
  took[key, $2] = took[key, $2] " " $6
  cpu[key, $2] = cpu[key, $2] " " $7
  share[key, $2] = share[key, $2] " " 100 * $7 / $6
  at[key, $2, $3] = $6; used[key, $2, $3] = $7
  if ($8 == "FAILED") failed[key, $2] = 1
}
END {
  printf "slot waits side by side, 8 sensors, %d rounds; min / median / max\n\n", rounds
  print "| Latency ms | Work | Wait | Wall ms | CPU ms | CPU/wall % |"
  print "|---|---|---|---|---|---|"
  for (k = 1; k <= keys; k++) {
    split(order[k], part, " ")
    for (w = 1; w <= 3; w++) {
      p = w == 1 ? "owbench_yield" : w == 2 ? "owbench_brief" : "owbench"
      printf "| %g | %s | %s | %s | %s | %s |%s\n", part[1] / 1000, part[2], name(p), mmm(took[order[k], p], 1),
        mmm(cpu[order[k], p], 1), mmm(share[order[k], p], 1), failed[order[k], p] ? " FAILED" : ""
    }
  }
  print ""
  print "| Latency ms | Work | Wall learned/polling | CPU learned/polling | Wall learned/before | CPU learned/before | Wall learned/floor | CPU learned/floor % |"
  print "|---|---|---|---|---|---|---|---|"
  for (k = 1; k <= keys; k++) {
    key = order[k]
    split(key, part, " ")
    least = part[2] == "enumeration" ? 8 * 194 * part[1] / 1000 + wire[key] : 0
    a = b = c = d = e = f = ""
    for (r = 0; r < rounds; r++) {
      if (!((key, "owbench", r) in at)) continue
      a = a " " at[key, "owbench", r] / at[key, "owbench_yield", r]
      b = b " " used[key, "owbench", r] / used[key, "owbench_yield", r]
      c = c " " at[key, "owbench", r] / at[key, "owbench_brief", r]
      d = d " " used[key, "owbench", r] / used[key, "owbench_brief", r]
      if (least > 0) { e = e " " at[key, "owbench", r] / least; f = f " " 100 * used[key, "owbench", r] / least }
    }
    printf "| %g | %s | %s | %s | %s | %s | %s | %s |\n", part[1] / 1000, part[2], mmm(a, 3), mmm(b, 3), mmm(c, 3),
      mmm(d, 3), (least > 0 ? mmm(e, 3) : "-"), (least > 0 ? mmm(f, 2) : "-")
  }
}' "$rows"
exit "$status"
