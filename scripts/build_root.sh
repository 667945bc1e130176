# Build roots for other suites and processors, made with mmdebstrap from
# the archive this machine's apt uses, and cached outside the clone.
# Sourced by scripts/cross.sh; needs root.
#
# A root's directory name carries its suite, its architecture and a hash of
# everything it is made from (package list, archive, customisation), so a
# changed list makes a new root and the old one is removed.

ROOT_CACHE=${VORLIX_ROOT_CACHE:-/var/cache/vorlix-roots}

# The archive's lines for SUITE: every Debian source of this machine whose
# suite is the machine's own (bookworm, bookworm-updates, bookworm-security),
# with that suite's name put in its place.
archive_lines() {
    target=$1
    own=$(machine_suite)
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        awk '$1 == "deb" { print $2, $3, substr($0, index($0, $4)) }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             {
                 types = uris = suites = components = ""
                 for (i = 1; i <= NF; i++) {
                     key = $i
                     sub(/:.*/, "", key)
                     value = substr($i, length(key) + 2)
                     sub(/^[ \t]+/, "", value)
                     if (key == "Types") types = value
                     if (key == "URIs") uris = value
                     if (key == "Suites") suites = value
                     if (key == "Components") components = value
                 }
                 if (types !~ /(^| )deb( |$)/) next
                 n = split(suites, s, " ")
                 for (j = 1; j <= n; j++) print uris, s[j], components
             }' "$file"
    done | while read -r uri suite components; do
        case $suite in
            "$own" | "$own"-*) echo "deb $uri $target${suite#"$own"} $components" ;;
        esac
    done
}

# root_path KIND SUITE ARCHS PACKAGES...: where such a root is cached.
root_path() {
    kind=$1 suite=$2 archs=$3
    shift 3
    key=$( { echo "$kind $suite $archs $*"; archive_lines "$suite"; echo "$ROOT_RECIPE"; } |
        sha256sum | cut -c1-12)
    echo "$ROOT_CACHE/$kind-$suite-$(echo "$archs" | tr , -)-$key"
}

# Run once in every new root: the hosts file every installed system has
# (bookworm's minimal roots have none, and "localhost" then does not
# resolve); and but for a package build's root, which has what Debian's
# build daemons have, the Russian locale for the locale tests.
HOSTS_RECIPE='[ -e "$1/etc/hosts" ] || printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" >"$1/etc/hosts"'
LOCALE_RECIPE='sed -i "s/^# *\(ru_RU.UTF-8\)/\1/" "$1/etc/locale.gen"; chroot "$1" locale-gen >/dev/null 2>&1 || true'
ROOT_RECIPE="$LOCALE_RECIPE
$HOSTS_RECIPE"

# The build dependencies of debian/control, one name a line, for this
# machine's processor (versions, profiles and :native dropped).
build_depends() {
    awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
         on && /^[^ \t]/ { exit }
         on { print }' "$1/debian/control" | tr , '\n' |
        sed 's/([^)]*)//g; s/<[^>]*>//g; s/:native//; s/[[:space:]]//g' | grep -v '^$'
}

# make_root KIND SUITE ARCHS PACKAGES...: prints the root's path, making it
# first when it is not cached yet. KIND "build" roots hold the packages;
# KIND "buildd" roots only build-essential and the packages, as Debian's
# build daemons' roots; KIND "clean" roots are minimal, their package lists
# kept for apt.
make_root() {
    kind=$1 suite=$2 archs=$3
    shift 3
    path=$(root_path "$kind" "$suite" "$archs" "$@")
    mkdir -p "$ROOT_CACHE"
    # set -e does not hold in a subshell whose status is tested: every
    # step below is checked.
    (
        # One maker per root, however many builds ask for it at once.
        flock 9 || exit 1
        [ -e "$path/.complete" ] && exit 0
        # Only this kind, suite and architectures: the key is 12 characters,
        # so amd64's roots never match amd64-armhf's.
        for old in "$ROOT_CACHE/$kind-$suite-$(echo "$archs" | tr , -)"-????????????; do
            [ -d "$old" ] && [ "$old" != "$path" ] || continue
            echo "== removing the outdated root $old" >&2
            rm -rf --one-file-system "$old" || exit 1
        done
        rm -rf --one-file-system "$path" || exit 1
        include=$(echo "$*" | tr ' ' ,)
        echo "== making the $kind root for $suite ($archs) in $path" >&2
        start=$(date +%s)
        variant=apt recipe=$ROOT_RECIPE
        [ "$kind" = buildd ] && variant=buildd recipe=$HOSTS_RECIPE
        set -- --variant="$variant" --architectures="$archs" --aptopt='Acquire::Retries "5"'
        [ -n "$include" ] && set -- "$@" --include="$include" --customize-hook="$recipe"
        [ "$kind" = clean ] && set -- "$@" --skip=cleanup/apt/lists
        archive_lines "$suite" | mmdebstrap --quiet "$@" "$suite" "$path" - >&2 || exit 1
        touch "$path/.complete" || exit 1
        echo "== root made in $(( $(date +%s) - start )) s" >&2
    ) 9>"$ROOT_CACHE/.lock-$kind-$suite-$(echo "$archs" | tr , -)" || return 1
    echo "$path"
}

# qemu's name for a Debian architecture.
qemu_name() {
    case $1 in
        arm64) echo aarch64 ;;
        armhf) echo arm ;;
        *) return 1 ;;
    esac
}

# Programs that tests start through scripts run directly, so the kernel must
# hand ARM programs to qemu. The F flag opens the interpreter now, so the
# registration also serves inside the roots.
register_binfmt() {
    name=qemu-$(qemu_name "$1")
    # Other makers may mount it at the same moment: a failed mount is fine
    # when it is mounted after all. (A mount point alone proves nothing: on
    # a systemd host an automount point is there before binfmt_misc is.)
    if [ ! -e /proc/sys/fs/binfmt_misc/register ] &&
        ! error=$(mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>&1) &&
        [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        echo "== binfmt_misc, which runs ARM programs through qemu, cannot be mounted: $error" >&2
        return 1
    fi
    if [ -e "/proc/sys/fs/binfmt_misc/$name" ]; then
        # Registered by another package (binfmt-support's qemu-user) without
        # F, qemu would be looked up inside the roots, where it is missing.
        grep -q '^flags:.*F' "/proc/sys/fs/binfmt_misc/$name" && return 0
        echo "== $name is registered for binfmt_misc without the F flag, so ARM programs in the" \
            "build roots would not find qemu: remove that registration" \
            "(echo -1 >/proc/sys/fs/binfmt_misc/$name) and run this again" >&2
        return 1
    fi
    echo "== registering $name for ARM programs (binfmt_misc)" >&2
    # Another build may register it at the same moment.
    tail -n 1 "/usr/lib/binfmt.d/$name.conf" >/proc/sys/fs/binfmt_misc/register 2>/dev/null ||
        [ -e "/proc/sys/fs/binfmt_misc/$name" ]
}

# in_root ROOT COMMAND...: runs the command in the root, as root, in a mount
# namespace of its own with /proc, /dev, the machine's /tmp (where Xvfb's
# display locks are), the clone and the root cache at their own paths.
in_root() {
    root=$1
    shift
    unshare --mount --propagation private sh -eu -c '
        root=$1 clone=$2 cache=$3
        shift 3
        # Nested private mount namespaces (the end-to-end tests make one)
        # need the root to be a mount point of its own.
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --bind /tmp "$root/tmp"
        for dir in "$clone" "$cache"; do
            mkdir -p "$root$dir"
            mount --bind "$dir" "$root$dir"
        done
        exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LANG=C.UTF-8 TERM="${TERM:-dumb}" VORLIX_ROOT_CACHE="$cache" VORLIX_USER="${VORLIX_USER:-0:0}" \
            ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} "$@"
    ' in_root "$root" "$clone" "$ROOT_CACHE" "$@"
}
