#!/bin/sh
# The ARM root makers started side by side, as scripts/test.sh --all starts
# them, on a machine where binfmt_misc is not mounted yet: each round in a
# private mount namespace where it is unmounted first. Each maker mounts
# it when it finds it missing; none may fail because another got there
# first. Needs root; meant to run with the roots cached, so that a round
# costs a fraction of a second. Where the machine has binfmt_misc mounted,
# its registrations stay and only the mount is fresh in each round; where
# it has not, they go with the round's mount, and the makers register
# side by side too.
#
#   tests/ci/root_makers_side_by_side.sh [ROUNDS]    default 20
set -eu
clone=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-20}
targets="arm64:bookworm armhf:bookworm arm64:trixie armhf:trixie"
[ "$(id -u)" = 0 ] || { echo "makers side by side: run this as root" >&2; exit 1; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

started=$(date +%s)
for round in $(seq "$rounds"); do
    unshare --mount --propagation private sh -eu -c '
        clone=$1 logs=$2 round=$3 targets=$4
        binfmt=/proc/sys/fs/binfmt_misc
        # On a systemd host an automount point may lie under the mount.
        while mountpoint -q "$binfmt"; do
            umount "$binfmt"
        done
        if mountpoint -q "$binfmt" || [ -e "$binfmt/register" ]; then
            echo "round $round: binfmt_misc is still mounted" >&2
            exit 1
        fi
        pids=""
        for target in $targets; do
            "$clone/scripts/cross.sh" --roots-only "${target%:*}" "${target#*:}" \
                >"$logs/$round-$target.log" 2>&1 &
            pids="$pids $!:$target"
        done
        failed=""
        for pid_target in $pids; do
            wait "${pid_target%%:*}" || failed="$failed ${pid_target#*:}"
        done
        for target in $failed; do
            echo "round $round: making the roots of $target failed:" >&2
            cat "$logs/$round-$target.log" >&2
        done
        [ -z "$failed" ] || exit 1
        [ -e "$binfmt/register" ] || { echo "round $round: binfmt_misc was not mounted" >&2; exit 1; }
    ' makers "$clone" "$logs" "$round" "$targets"
done
echo "== four ARM root makers side by side, binfmt_misc unmounted first: $rounds rounds passed" \
    "in $(( $(date +%s) - started )) s"
