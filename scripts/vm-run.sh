#!/bin/bash
# Runs a command inside a virtual machine whose kernel has the GPIO simulator
# (scripts/gpio-sim-kernel.sh builds it once), and exits with its status.
#
#   scripts/vm-run.sh [--chip LABEL:LINES]... [--out DIR] [--timeout S] -- CMD [ARG]...
#
# The machine is plain emulation, no KVM: this machine's root file system is
# its root, read-only; --chip makes a gpio-sim chip (in the order given, so
# the first is gpiochip0); DIR (default: a temporary one) is writable inside
# as $VM_OUT. The command runs as root in the current directory, with the
# serial console as its output and /dev/null as its input.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
chips=()
out=
timeout=600
while [ $# -gt 0 ]; do
  case $1 in
    --chip) chips+=("$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--chip LABEL:LINES]... [--out DIR] [--timeout S] -- CMD [ARG]..." >&2
       exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "$0: no command" >&2; exit 2; }

kernel=${VORLIX_KERNEL:-$("$here/scripts/gpio-sim-kernel.sh")}
if [ -z "$out" ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
# The kernel's command line names the first process and splits at spaces:
# it runs from the results directory, which must have none, and learns the
# clone's path from there.
case $out in
  *[[:space:]]*) echo "$0: the results directory may hold no space: $out" >&2; exit 2 ;;
esac
mkdir -p "$out"
rm -f "$out/status"
cp "$here/tests/vm/init.sh" "$out/init.sh"
echo "$here" >"$out/clone"
echo "${chips[*]}" >"$out/chips"
echo "$PWD" >"$out/cwd"
{
  printf 'cd %q || exit 1\n' "$PWD"
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$out/job"

# KVM is not asked for: with it the guest hung in the firmware here. What
# the command reads from the root does not change while it runs, so 9p may
# cache it (Python and GTK start about three times faster). The console's
# line ends are the guest's (CR LF).
timeout --foreground -k 5 "$timeout" qemu-system-x86_64 \
  -m 1536 -smp 2 -no-reboot -nodefaults -display none -serial stdio -monitor none \
  -kernel "$kernel" \
  -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none" \
  -append "root=root rootfstype=9p rootflags=trans=virtio,version=9p2000.L,msize=262144,cache=loose ro \
console=ttyS0 quiet loglevel=3 panic=-1 init=$out/init.sh" \
  </dev/null | tr -d '\r' || true

if [ ! -f "$out/status" ]; then
  echo "$0: the virtual machine ended without the command's status" >&2
  exit 125
fi
exit "$(cat "$out/status")"
