#!/bin/bash
# The same bus work done by independent 1-Wire masters on our simulated bus in
# wire timing, next to our own master's figures from owbench:
#   - digitemp_DS9097 (package digitemp): DS9097 passive serial adapter;
#   - owserver --passive (package owserver), driven by owdir/owread/owwrite
#     (package ow-shell).
# A tool that is not installed is skipped. Not part of CI: run it by hand on
# a quiet machine.
#
#   bench/independent.sh [--build DIR] [--repeat R] [--sizes 1,8,20]
set -u

RESET_MS=$(awk 'BEGIN { printf "%.6f", 10 / 9.6 }')
SLOT_MS=$(awk 'BEGIN { printf "%.6f", 10 / 115.2 }')
CLK_TCK=$(getconf CLK_TCK)

build=""
repeat=5
sizes="1,8,20"
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--repeat R] [--sizes 1,8,20]" >&2; exit 2 ;;
    esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "$build" ]; then
    for dir in "$root"/build/*/; do
        if [ -x "$dir/tools/owsim/owsim" ]; then
            build=${dir%/}
            break
        fi
    done
fi
build=$(cd "$build" 2>/dev/null && pwd)
owsim=$build/tools/owsim/owsim
owbench=$build/bench/owbench
if [ -z "$build" ] || [ ! -x "$owsim" ]; then
    echo "independent: no owsim program; build the owsim_cli target and pass --build DIR" >&2
    exit 1
fi

work=$(mktemp -d /tmp/owindep.XXXXXX)
link=$work/ttyOW0
sim_pid=""
server_pid=""

stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
        server_pid=""
    fi
}

stop_sim() {
    if [ -n "$sim_pid" ]; then
        echo quit >&"${SIM[1]}"
        wait "$sim_pid" 2>/dev/null
        sim_pid=""
    fi
}

cleanup() {
    stop_server
    stop_sim
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ROM codes as owbench makes them: the same generator, family 0x28, CRC-8 of
# the seven bytes; one ROM a line in bus order, 16 hex digits.
make_roms() {
    local n=$1 serial=$((0x0316006A4C01)) i k s byte crc bit mix rom
    for ((i = 0; i < n; ++i)); do
        serial=$((serial * 6364136223846793005 + 1442695040888963407))
        s=$(((serial >> 16) & 0xFFFFFFFFFFFF))
        rom=28
        crc=0
        byte=$((0x28))
        for ((k = 0; k < 7; ++k)); do
            [ $k -gt 0 ] && byte=$(((s >> (8 * (k - 1))) & 0xFF)) && rom+=$(printf %02X $byte)
            for ((bit = 0; bit < 8; ++bit)); do
                mix=$(((crc ^ byte) & 1))
                crc=$((crc >> 1))
                [ $mix -eq 1 ] && crc=$((crc ^ 0x8C))
                byte=$((byte >> 1))
            done
        done
        echo "$rom$(printf %02X $crc)"
    done
}

# Temperatures as owbench sets them: 20 + i/4 degC.
celsius_of() {
    awk -v i="$1" 'BEGIN { printf "%.2f", 20 + i / 4 }'
}

start_sim() {
    local n=$1 i=0 args=() rom
    for rom in $(make_roms "$n"); do
        args+=(--ds18b20 "$rom" "$(celsius_of $i)")
        i=$((i + 1))
    done
    coproc SIM { exec "$owsim" --wire --conversion-ms 0 --link "$link" "${args[@]}"; }
    sim_pid=$SIM_PID
    local path
    read -r -u "${SIM[0]}" path
    [ -n "$path" ]
}

# One command to the simulator, its answer in reply. Not in a pipeline or a
# command substitution: the coprocess is the main shell's alone.
sim() {
    echo "$1" >&"${SIM[1]}"
    read -r -u "${SIM[0]}" reply
}

# One of the simulator's counters, from the answer to "counters".
counter() {
    local word
    for word in $reply; do
        [ "${word%%=*}" = "$1" ] && echo "${word#*=}"
    done
}

wire_ms() {
    awk -v r="$1" -v s="$2" -v rm="$RESET_MS" -v sm="$SLOT_MS" 'BEGIN { printf "%.2f", r * rm + s * sm }'
}

# Runs a command, its output to $work/out; sets took_ms and cpu_ms (its
# children's user + system time).
timed() {
    local TIMEFORMAT='%3R %3U %3S' times
    times=$( { time "$@" >"$work/out" 2>"$work/err"; } 2>&1)
    took_ms=$(awk -v t="$times" 'BEGIN { split(t, f, " "); printf "%.2f", f[1] * 1000 }')
    cpu_ms=$(awk -v t="$times" 'BEGIN { split(t, f, " "); printf "%.2f", (f[2] + f[3]) * 1000 }')
}

# CPU time of a running process so far, in ms (all its threads, living or not).
process_cpu_ms() {
    awk -v hz="$CLK_TCK" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) * 1000 / hz }' "/proc/$1/stat"
}

# Whether the numbers in $work/out are, sorted, the expected temperatures.
temperatures_ok() {
    local n=$1 expected got i
    expected=$(for ((i = 0; i < n; ++i)); do celsius_of $i; echo; done | sort -n | tr '\n' ' ')
    got=$(tr -s ' \t' '\n\n' <"$work/out" | awk 'NF { printf "%.2f\n", $1 }' | sort -n | tr '\n' ' ')
    [ "$got" = "$expected" ]
}

median() {
    tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }'
}

mean() {
    tr ' ' '\n' | awk 'NF { s += $1; n++ } END { printf "%.2f", n ? s / n : 0 }'
}

rows=()
traffic_rows=()
# One table row from the samples collected in took, wires, cpus, failed.
add_row() {
    local tool=$1 what=$2 n=$3 detail=$4 t w c
    t=$(echo "${took[*]}" | median)
    w=$(echo "${wires[*]}" | median)
    c=$(echo "${cpus[*]}" | mean)
    rows+=("$(printf '%-9s %-16s %3d %10.2f %10.2f %8s %9.2f  %s%s' "$tool" "$what" "$n" "$t" "$w" \
        "$(awk -v t="$t" -v w="$w" 'BEGIN { if (w > 0) printf "%.3fx", t / w; else print "-" }')" "$c" "$detail" \
        "$([ "$failed" -gt 0 ] && echo " FAILED $failed/$repeat")")")
    traffic_rows+=("$(printf '%-9s %-16s %3d %s' "$tool" "$what" "$n" "$last_traffic")")
}

reset_samples() {
    took=()
    wires=()
    cpus=()
    failed=0
    searches=()
}

# Adds the current sample; the traffic comes from the simulator's counters.
sample() {
    local ok=$1
    sim counters
    took+=("$took_ms")
    wires+=("$(wire_ms "$(counter resets)" "$(counter slots)")")
    searches+=("$(counter search_rom)")
    last_traffic=$(printf '%6d %6d %6d %6d %6d %6d %6d %6d' "$(counter resets)" "$(counter slots)" \
        "$(counter search_rom)" "$(counter match_rom)" "$(counter skip_rom)" "$(counter convert_t)" \
        "$(counter read_scratchpad)" \
        $(($(counter function_commands) - $(counter convert_t) - $(counter read_scratchpad))))
    cpus+=("$cpu_ms")
    [ "$ok" -eq 1 ] || failed=$((failed + 1))
}

bench_digitemp() {
    local n=$1 conf=$work/digitemp.conf i ok
    reset_samples
    for ((i = 0; i < repeat; ++i)); do
        sim zero
        timed digitemp_DS9097 -q -s "$link" -i -c "$conf"
        ok=$([ "$(grep -c '^ROM #' "$work/out")" -eq "$n" ] && echo 1 || echo 0)
        sample "$ok"
    done
    add_row digitemp "enumeration -i" "$n" "search passes $(echo "${searches[*]}" | median | cut -d. -f1)"
    # The simulated conversion is instant: no read delay, bus work only.
    sed -i 's/^READ_TIME .*/READ_TIME 0/' "$conf"
    reset_samples
    for ((i = 0; i < repeat; ++i)); do
        sim zero
        timed digitemp_DS9097 -q -a -o '%.2C' -c "$conf"
        ok=$(temperatures_ok "$n" && echo 1 || echo 0)
        sample "$ok"
    done
    add_row digitemp "read all -a" "$n" "each: match+44, match+BE"
}

port_in_use() {
    (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# owserver on a free loopback port, its start-up traffic done: sets server.
start_server() {
    local try wait_tenths port
    for ((try = 0; try < 20; ++try)); do
        port=$((20000 + RANDOM % 40000))
        port_in_use "$port" && continue
        owserver --passive="$link" -p "127.0.0.1:$port" --foreground --error_level=0 >"$work/owserver.log" 2>&1 &
        server_pid=$!
        for ((wait_tenths = 0; wait_tenths < 100; ++wait_tenths)); do
            if ! kill -0 "$server_pid" 2>/dev/null; then
                wait "$server_pid" 2>/dev/null
                server_pid=""
                break
            fi
            if port_in_use "$port"; then
                server=127.0.0.1:$port
                return 0
            fi
            sleep 0.1
        done
        stop_server
    done
    return 1
}

# Times owserver's bus work for one client command: took_ms is the client's
# elapsed time, cpu_ms the server's CPU time plus the client's.
timed_owfs() {
    local before after client
    before=$(process_cpu_ms "$server_pid")
    timed "$@"
    client=$cpu_ms
    after=$(process_cpu_ms "$server_pid")
    cpu_ms=$(awk -v a="$after" -v b="$before" -v c="$client" 'BEGIN { printf "%.2f", a - b + c }')
    server_cpus+=("$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')")
}

listing_ok() {
    [ "$(grep -c '^/uncached/28\.' "$work/out")" -eq "$1" ]
}

owfs_cpu_detail() {
    echo "server $(echo "${server_cpus[*]}" | mean)"
}

bench_owfs() {
    local n=$1 i ok paths_latest=() paths_temp=() rom took_read cpu_read
    for rom in $(make_roms "$n"); do
        paths_latest+=("/uncached/28.${rom:2:12}/latesttemp")
        paths_temp+=("/uncached/28.${rom:2:12}/temperature")
    done

    reset_samples
    server_cpus=()
    for ((i = 0; i < repeat; ++i)); do
        if ! start_server; then
            echo "owserver: does not start on $link: $(tail -1 "$work/owserver.log")" >&2
            return
        fi
        sim zero
        timed_owfs owdir -s "$server" /uncached/
        ok=$(listing_ok "$n" && echo 1 || echo 0)
        sample "$ok"
        [ $i -lt $((repeat - 1)) ] && stop_server
    done
    add_row owserver "first listing" "$n" "search passes $(echo "${searches[*]}" | median | cut -d. -f1); $(owfs_cpu_detail)"

    reset_samples
    server_cpus=()
    for ((i = 0; i < repeat; ++i)); do
        sim zero
        timed_owfs owdir -s "$server" /uncached/
        ok=$(listing_ok "$n" && echo 1 || echo 0)
        sample "$ok"
    done
    add_row owserver "listing again" "$n" "search passes $(echo "${searches[*]}" | median | cut -d. -f1); $(owfs_cpu_detail)"

    # Our cycle: read every scratchpad, then one Convert T for the whole bus.
    owwrite -s "$server" /uncached/simultaneous/temperature 1
    reset_samples
    server_cpus=()
    for ((i = 0; i < repeat; ++i)); do
        sim zero
        timed_owfs owread -s "$server" "${paths_latest[@]}"
        ok=$(temperatures_ok "$n" && echo 1 || echo 0)
        took_read=$took_ms
        cpu_read=$cpu_ms
        timed_owfs owwrite -s "$server" /uncached/simultaneous/temperature 1
        took_ms=$(awk -v a="$took_ms" -v b="$took_read" 'BEGIN { printf "%.2f", a + b }')
        cpu_ms=$(awk -v a="$cpu_ms" -v b="$cpu_read" 'BEGIN { printf "%.2f", a + b }')
        sample "$ok"
    done
    add_row owserver "cycle" "$n" "latesttemp each, simultaneous; $(owfs_cpu_detail)"

    reset_samples
    server_cpus=()
    for ((i = 0; i < repeat; ++i)); do
        sim zero
        timed_owfs owread -s "$server" "${paths_temp[@]}"
        ok=$(temperatures_ok "$n" && echo 1 || echo 0)
        sample "$ok"
    done
    add_row owserver "read all" "$n" "temperature each; $(owfs_cpu_detail)"

    # What a request costs that does not touch the bus: client start, TCP, server.
    if [ "$n" = "${sizes%%,*}" ]; then
        reset_samples
        server_cpus=()
        for ((i = 0; i < repeat; ++i)); do
            sim zero
            timed_owfs owread -s "$server" /settings/timeout/volatile
            ok=$([ -s "$work/out" ] && echo 1 || echo 0)
            sample "$ok"
        done
        add_row owserver "no-bus request" "$n" "/settings/timeout/volatile; $(owfs_cpu_detail)"
    fi
    stop_server
}

# Our master's rows from owbench's closing table, by N in ours.
declare -A ours
bench_ours() {
    local what n wire took ratio cpu rest
    if ! "$owbench" --repeat "$repeat" --sizes "$sizes" >"$work/owbench.out" 2>&1; then
        echo "vorlix: owbench failed: $(tail -1 "$work/owbench.out")"
    fi
    awk '/^work / { table = 1; next } table && NF >= 7' "$work/owbench.out" >"$work/owbench.rows"
    while read -r what n wire took ratio cpu _ rest; do
        ours[$n]+="$(printf '%-9s %-16s %3d %10.2f %10.2f %8s %9.2f  %s' vorlix "$what" "$n" "$took" "$wire" \
            "$ratio" "$cpu" "owbench${rest:+ $rest}")"$'\n'
    done <"$work/owbench.rows"
}

cd "$work" || exit 1
have_digitemp=0
have_owfs=0
if command -v digitemp_DS9097 >/dev/null; then
    have_digitemp=1
else
    echo "digitemp: skipped, digitemp_DS9097 is not installed (package digitemp)"
fi
if command -v owserver >/dev/null && command -v owdir >/dev/null && command -v owread >/dev/null &&
    command -v owwrite >/dev/null; then
    have_owfs=1
else
    echo "owserver: skipped, owserver or owdir/owread/owwrite are not installed (packages owserver, ow-shell)"
fi

if [ -x "$owbench" ]; then
    bench_ours
else
    echo "vorlix: skipped, no $owbench (build the owbench target)"
fi
for n in ${sizes//,/ }; do
    if ! start_sim "$n"; then
        echo "independent: the simulator does not start" >&2
        exit 1
    fi
    [ $have_digitemp -eq 1 ] && bench_digitemp "$n"
    [ $have_owfs -eq 1 ] && bench_owfs "$n"
    stop_sim
    [ -n "${ours[$n]:-}" ] && rows+=("${ours[$n]%$'\n'}")
done

echo
echo "independent masters against the simulator, wire timing (median of $repeat; cpu: mean, in ms)"
echo "wire = resets x $RESET_MS + slots x $SLOT_MS of the traffic the simulator counted"
printf '%-9s %-16s %3s %10s %10s %8s %9s  %s\n' tool work N "took ms" "wire ms" ratio "cpu ms" detail
printf '%s\n' "${rows[@]}"
echo
echo "traffic of one run of each work, from the simulator's counters (other: function commands"
echo "that are neither Convert T nor Read Scratchpad)"
printf '%-9s %-16s %3s %6s %6s %6s %6s %6s %6s %6s %6s\n' tool work N resets slots search match skip convert read other
printf '%s\n' "${traffic_rows[@]}"
