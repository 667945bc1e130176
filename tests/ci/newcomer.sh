#!/bin/sh
# A newcomer's first steps, on a machine where nothing was prepared: in a
# fresh minimal root of this machine's suite (essential packages, apt and
# git; the hosts file and the root mount point every installed system has;
# no locale generated), clones the tree into a directory whose name has a
# space and runs the README's two commands as written, as root:
#
#   scripts/demo.sh --headless FILE
#   scripts/test.sh
#
# Passes when both succeed, with no test skipped, and the screenshot was
# written (kept as build/newcomer-screenshot.png). The root is
# unpacked anew each run from a tarball cached beside the build roots; the
# packages apt downloads in it are kept there too (with those this
# machine has downloaded), for the next run.
#
#   tests/ci/newcomer.sh              the whole run
#   tests/ci/newcomer.sh --root-only  only make the cached tarball
set -eu
clone=$(cd "$(dirname "$0")/../.." && pwd)
. "$clone/scripts/debian_packages.sh"
. "$clone/scripts/build_root.sh"

say() { printf 'newcomer: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

root_only=0
case ${1:-} in
    "") ;;
    --root-only) root_only=1 ;;
    *) die "unknown option $1 (--root-only or none)" ;;
esac
[ "$(id -u)" = 0 ] || die "the root is made and entered as root: run this as root"
suite=$(machine_suite)
started=$(date +%s)
elapsed() { echo "$(( $(date +%s) - started )) s"; }

# What the installer leaves that mmdebstrap does not: a hosts file.
NEWCOMER_RECIPE='printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" >"$1/etc/hosts"'

# The tarball, keyed like the build roots by everything it is made from.
key=$( { echo "newcomer $suite git"; archive_lines "$suite"; echo "$NEWCOMER_RECIPE"; } |
    sha256sum | cut -c1-12)
tarball=$ROOT_CACHE/newcomer-$suite-$key.tar
mkdir -p "$ROOT_CACHE"
(
    flock 9 || exit 1
    [ -e "$tarball" ] && exit 0
    rm -f "$ROOT_CACHE/newcomer-$suite"-*.tar || exit 1
    say "making the minimal root of $suite into $tarball"
    archive_lines "$suite" | mmdebstrap --quiet --variant=apt --format=tar --include=git \
        --aptopt='Acquire::Retries "5"' --customize-hook="$NEWCOMER_RECIPE" \
        "$suite" "$tarball.new" - >&2 || exit 1
    mv "$tarball.new" "$tarball" || exit 1
    say "root made in $(elapsed)"
) 9>"$ROOT_CACHE/.lock-newcomer-$suite" || die "the minimal root of $suite could not be made"
[ "$root_only" = 1 ] && exit 0

# Outside /tmp, which the root shares with the machine (below).
work=$(mktemp -d /var/tmp/vorlix-newcomer.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
# The network as this machine has it now.
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The tree as committed, as a clone from elsewhere would have it.
git -C "$clone" bundle create "$work/vorlix.bundle" HEAD 2>/dev/null
# The packages this machine's apt has downloaded already serve too (apt
# checks each against the archive's index before it uses it).
debs=$ROOT_CACHE/newcomer-debs-$suite
mkdir -p "$debs"
for deb in /var/cache/apt/archives/*.deb; do
    [ -f "$deb" ] && [ ! -e "$debs/${deb##*/}" ] || continue
    ln "$deb" "$debs/" 2>/dev/null || cp "$deb" "$debs/"
done
say "root unpacked at $(elapsed)"

# The root's own mount point, /proc, /sys and /dev as a booted system has
# them; /tmp is the machine's, because Xvfb picks a free display by the
# lock files there and the displays' sockets are the machine's.
echo 0 >"$work/status"
{ unshare --mount --propagation private sh -eu -c '
    root=$1 work=$2 debs=$3 started=$4
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --bind /tmp "$root/tmp"
    mount --bind "$debs" "$root/var/cache/apt/archives"
    mkdir "$root/run/newcomer"
    mount --bind -o ro "$work" "$root/run/newcomer"
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
        ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} \
        sh -eu -c "
            mkdir \"/root/my projects\"
            cd \"/root/my projects\"
            git -c advice.detachedHead=false clone -q /run/newcomer/vorlix.bundle vorlix
            cd vorlix
            echo \"== newcomer: scripts/demo.sh --headless /root/shot.png\"
            scripts/demo.sh --headless /root/shot.png
            echo \"== newcomer: the demo done at \$(( \$(date +%s) - $started )) s; scripts/test.sh\"
            scripts/test.sh
        "
' newcomer "$root" "$work" "$debs" "$started" || echo $? >"$work/status"; } 2>&1 | tee "$work/log"
status=$(cat "$work/status")

[ "$status" = 0 ] || die "the README's commands failed (status $status) in a fresh root of $suite, after $(elapsed)"
[ -s "$root/root/shot.png" ] || die "the demo succeeded but wrote no screenshot"
mkdir -p "$clone/build"
cp "$root/root/shot.png" "$clone/build/newcomer-screenshot.png"
# A newcomer's machine runs every test, the end-to-end ones too.
! grep -q '^== NOT every test ran' "$work/log" || die "scripts/test.sh passed, but skipped tests (above)"
say "the demo's screenshot written, every test passed, in $(elapsed)"
