#!/bin/sh
# What Debian does with a package after its build, on one target's
# packages (amd64 only: both tools run on this machine's processor):
#
#   tests/ci/debian_checks.sh SUITE PACKAGES_DIR CLEAN_ROOT
#
# autopkgtest runs debian/tests against the installed packages, in a fresh
# copy of the minimal root CLEAN_ROOT of SUITE (the chroot backend: the
# copy is thrown away after); piuparts installs, removes and purges the
# pair in another copy and fails on what is left behind, overwritten or
# unowned. Run as root; the copies lie under /var/tmp, outside the clone.
set -eu
clone=$(cd "$(dirname "$0")/../.." && pwd)
. "$clone/scripts/debian_packages.sh"
. "$clone/scripts/build_root.sh"

say() { printf 'debian checks: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[ $# = 3 ] || die "usage: tests/ci/debian_checks.sh SUITE PACKAGES_DIR CLEAN_ROOT"
suite=$1 packages=$(cd "$2" && pwd) clean=$3
[ "$(id -u)" = 0 ] || die "the testbeds are made and entered as root: run this as root"
set -- "$packages"/vorlix_*_amd64.deb "$packages"/vorlix-check_*_amd64.deb
for deb in "$@"; do [ -f "$deb" ] || die "no package $deb"; done

work=$(mktemp -d /var/tmp/vorlix-debian-checks.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
started=$(date +%s)
elapsed() { echo "$(( $(date +%s) - started )) s"; }

# The packages apt downloads in the testbeds, kept beside the roots with
# those the package test keeps (apt checks each against the archive's
# index before it uses it).
debs=$ROOT_CACHE/debs-$suite-amd64
mkdir -p "$debs"
# testbed DIR: a fresh copy of the clean root, its apt cache seeded.
testbed() {
    cp -a "$clean" "$1"
    cp /etc/resolv.conf "$1/etc/resolv.conf"
    for deb in "$debs"/*.deb; do
        [ -f "$deb" ] || continue
        ln "$deb" "$1/var/cache/apt/archives/" 2>/dev/null || cp "$deb" "$1/var/cache/apt/archives/"
    done
}
# keep_downloads DIR: what apt downloaded there, for the next run.
keep_downloads() {
    for deb in "$1"/var/cache/apt/archives/*.deb; do
        [ -f "$deb" ] && [ ! -e "$debs/${deb##*/}" ] || continue
        cp "$deb" "$debs/"
    done
}

# autopkgtest's chroot backend enters the testbed with chroot(8) alone: its
# /proc and /dev, and the machine's /tmp (where Xvfb's display locks are),
# are mounted here, in a mount namespace of this run's own.
say "autopkgtest on $suite amd64"
testbed "$work/testbed"
unshare --mount --propagation private sh -eu -c '
    testbed=$1
    shift
    mount --bind "$testbed" "$testbed"
    mount -t proc proc "$testbed/proc"
    mount --rbind /dev "$testbed/dev"
    mount --bind /tmp "$testbed/tmp"
    exec "$@"
' debian_checks "$work/testbed" \
    autopkgtest --output-dir "$work/autopkgtest" --setup-commands 'apt-get -q update' \
        "$@" "$clone" -- chroot "$work/testbed" >"$work/autopkgtest.log" 2>&1 ||
    { cat "$work/autopkgtest.log" >&2; die "autopkgtest failed on $suite amd64"; }
# autopkgtest's summary: one line per test, each must say PASS.
summary=$work/autopkgtest/summary
cat "$summary" >&2
[ "$(grep -c ' PASS' "$summary")" = "$(grep -c '^Tests:' "$clone/debian/tests/control")" ] ||
    die "not every autopkgtest passed on $suite amd64"
say "autopkgtest passed at $(elapsed)"
keep_downloads "$work/testbed"
rm -rf --one-file-system "$work/testbed"

say "piuparts on $suite amd64"
# The archive the root was made from (piuparts writes its own sources list).
mirror=$(archive_lines "$suite" | awk '$3 == "'"$suite"'" { print $2; exit }')
# Left after the purge though no package owns them: the directories that
# the dependencies' systemd makes when it is installed, and /root/.ssh,
# which appears in the same install. Neither package makes any of them.
testbed "$work/piuparts-root"
# From Debian 13 on, the init (systemd-sysv, which GTK's dependencies
# bring) is Protected: apt does not remove it, so piuparts could not purge
# what it installed. Such a system has it from the start: so has the
# testbed.
if chroot "$work/piuparts-root" apt-cache show systemd-sysv | grep -q '^Protected: yes'; then
    chroot "$work/piuparts-root" env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Acquire::Retries=5 \
        install systemd-sysv >"$work/piuparts-init.log" 2>&1 ||
        { cat "$work/piuparts-init.log" >&2; die "systemd-sysv does not install in the piuparts testbed"; }
    keep_downloads "$work/piuparts-root"
fi
piuparts --existing-chroot="$work/piuparts-root" --distribution="$suite" --mirror="$mirror" \
    --no-upgrade-test --tmpdir="$work" \
    --ignore=/var/lib/systemd/coredump/ \
    --ignore=/var/lib/private/ \
    --ignore=/var/cache/private/ \
    --ignore=/var/log/private/ \
    --ignore=/var/lib/systemd/pstore/ \
    --ignore=/root/.ssh/ \
    "$@" >"$work/piuparts.log" 2>&1 ||
    { tail -80 "$work/piuparts.log" >&2; die "piuparts failed on $suite amd64 (the log's end above)"; }
grep -E 'PASS:' "$work/piuparts.log" >&2 || true
say "piuparts passed at $(elapsed)"
