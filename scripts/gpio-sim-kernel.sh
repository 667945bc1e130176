#!/bin/sh
# Builds, once per machine, the kernel that the GPIO tests boot under qemu:
# Debian's linux-source-6.1 with the kernel's GPIO simulator (gpio-sim), on
# tinyconfig plus tests/vm/kernel.config. Prints the path of its bzImage.
#
#   scripts/gpio-sim-kernel.sh            build if not cached, print the path
#   VORLIX_KERNEL_BASE=defconfig ...      defconfig + kvm_guest.config instead
#
# The image is cached outside the clone, in $VORLIX_KERNEL_CACHE (default
# /var/cache/vorlix/kernel) under a key made of the configuration and the
# source package's version, so every later run on this machine reuses it.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
fragment=$here/tests/vm/kernel.config
base=${VORLIX_KERNEL_BASE:-tinyconfig}
cache=${VORLIX_KERNEL_CACHE:-/var/cache/vorlix/kernel}
source_tar=/usr/src/linux-source-6.1.tar.xz

case $cache in
  *[\ :]*) echo "VORLIX_KERNEL_CACHE may hold no space or colon: the kernel builds in it, and its build refuses them ($cache)" >&2; exit 2 ;;
esac

case $base in
  tinyconfig) base_targets=tinyconfig ;;
  defconfig) base_targets="defconfig kvm_guest.config" ;;
  *) echo "VORLIX_KERNEL_BASE must be tinyconfig or defconfig, not $base" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Commands this script and the virtual machine need, with their packages.
need="tar:tar xz:xz-utils make:make gcc:gcc bc:bc bison:bison flex:flex
  cpio:cpio perl:perl qemu-system-x86_64:qemu-system-x86 gpioinfo:gpiod
  ip:iproute2 flock:util-linux"
missing=
for pair in $need; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || missing="$missing ${pair#*:}"
done
[ -f "$source_tar" ] || missing="$missing linux-source-6.1"
for header in /usr/include/libelf.h /usr/include/openssl/ssl.h; do
  [ -f "$header" ] || missing="$missing libelf-dev libssl-dev"
done
if [ -n "$missing" ]; then
  echo "== installing Debian packages to build the gpio-sim kernel and boot it:$missing" >&2
  [ "$(id -u)" -eq 0 ] || echo "   (through sudo: it may ask for your password)" >&2
  # Other package managers may hold the lock for a while: wait for it.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q -o DPkg::Lock::Timeout=600 >&2
  # shellcheck disable=SC2086
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 $missing >&2
fi

version=$(dpkg-query -W -f '${Version}' linux-source-6.1)
key=$( { echo "$base $version"; cat "$fragment"; } | sha256sum | cut -c1-16)
dir=$cache/$key
image=$dir/bzImage

as_root mkdir -p "$cache"
[ -w "$cache" ] || as_root chown "$(id -u):$(id -g)" "$cache"

# One build per key at a time; a second caller waits and then reuses it.
exec 9>"$cache/$key.lock"
flock 9
if [ ! -f "$image" ]; then
  work=$(mktemp -d "$cache/build-$key.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  log=$work/build.log
  echo "building the gpio-sim kernel ($base, linux-source $version) into $dir" >&2
  start=$(date +%s)
  tar -xaf "$source_tar" -C "$work"
  src=$work/linux-source-6.1
  jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  # merge_config.sh splits its paths at spaces: it is given only names
  # inside the source tree.
  cp "$fragment" "$src/vorlix-gpio-sim.config"
  {
    # shellcheck disable=SC2086
    make -C "$src" ARCH=x86_64 $base_targets &&
      (cd "$src" && ./scripts/kconfig/merge_config.sh -m -O . .config vorlix-gpio-sim.config) &&
      make -C "$src" ARCH=x86_64 olddefconfig
  } >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
  # Kconfig drops a request whose dependencies fail without a word.
  lost=$(grep '^CONFIG_.*=y$' "$fragment" | while read -r line; do
           grep -qx "$line" "$src/.config" || echo "$line"
         done)
  if [ -n "$lost" ]; then
    echo "the kernel configuration did not take:" $lost >&2
    exit 1
  fi
  make -C "$src" ARCH=x86_64 -j "$jobs" bzImage >>"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; exit 1; }
  mkdir -p "$dir.new"
  cp "$src/arch/x86/boot/bzImage" "$dir.new/bzImage"
  cp "$src/.config" "$dir.new/config"
  rm -rf "$dir"
  mv "$dir.new" "$dir"
  echo "built in $(( $(date +%s) - start )) s on $jobs cores" >&2
fi
echo "$image"
