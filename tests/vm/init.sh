#!/bin/sh
# The first process of the GPIO test machine (see scripts/vm-run.sh), run
# from a copy in the results directory: the host's root is / (read-only),
# the results share is /run/vm-out, and /run/vm-out/clone names the clone.
# Mounts what a Debian system needs to be writable or virtual, makes the
# simulated chips listed in /run/vm-out/chips, runs /run/vm-out/job, leaves
# its exit status in /run/vm-out/status and restarts, which ends qemu
# (-no-reboot).
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts /dev/pts
ln -sf pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 shm /dev/shm
mount -t tmpfs -o mode=755 run /run
mount -t configfs configfs /sys/kernel/config
mkdir /run/vm-out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /run/vm-out
# A clone or a job directory under /tmp or /var/tmp (a CI checkout, say)
# would be hidden by their tmpfs: it is bound back at its own path from
# the host's view, kept under /run/host.
clone=$(cat /run/vm-out/clone)
for dir in /tmp /var/tmp; do
  mkdir -p "/run/host$dir"
  mount --bind "$dir" "/run/host$dir"
  mount -t tmpfs -o mode=1777 tmp "$dir"
  for keep in "$clone" "$(cat /run/vm-out/cwd)"; do
    case $keep in
      "$dir"/*)
        # Already there when it lies inside the clone.
        if [ ! -e "$keep" ]; then
          mkdir -p "$keep"
          mount --bind "/run/host$keep" "$keep"
        fi ;;
    esac
  done
done
ip link set lo up
mkdir -m 700 /tmp/root
export HOME=/tmp/root LANG=C.UTF-8 VM_OUT=/run/vm-out PYTHONDONTWRITEBYTECODE=1

status=1
# shellcheck disable=SC2046
if python3 "$clone/tests/vm/gpiosim.py" $(cat /run/vm-out/chips); then
  sh /run/vm-out/job </dev/null
  status=$?
fi
echo "$status" >/run/vm-out/status
sync
umount /run/vm-out
python3 -c 'import ctypes; ctypes.CDLL(None).reboot(0x01234567)'
