#!/usr/bin/env bash
# The emulated line on a real Linux kernel: installs what it needs
# (qemu-system-x86, linux-image-amd64, busybox-static), builds the guest's
# initramfs from the installed kernel's modules, and runs tests/vm/vm_line.py,
# which boots the guest (TCG, no KVM needed) with an xHCI controller and 8-port
# hubs, the host's root read-only over 9p and a writable scratch directory,
# runs the station inside it on the real /sys and /dev with the library for
# standard USB mass-storage readers, and works the line over QEMU's monitor
# as an operator would: plugs readers, inserts and takes out cards.
#
#   scripts/vm-line.sh [--build DIR] [vm_line.py options]   (--help for those)
#   scripts/vm-line.sh --prepare        only install and build the initramfs
#
# The station is the one of build/debug unless --build names another build
# directory (it must hold bin/qmv and bin/std/libZuCRLib.so).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/deps.sh
qmv_install_deps qemu-system-x86 linux-image-amd64 busybox-static cpio python3 dosfstools kmod

build=build/debug
prepare_only=0
args=()
while (($#)); do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --prepare) prepare_only=1; shift ;;
        *) args+=("$1"); shift ;;
    esac
done

# The newest kernel that is installed with its modules.
kernel=""
for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V); do
    v=${k#/boot/vmlinuz-}
    [[ -d /lib/modules/$v/kernel ]] && kernel=$v
done
if [[ -z $kernel ]]; then
    echo "vm-line: no kernel with modules in /boot and /lib/modules" >&2
    exit 1
fi

# The initramfs: busybox as /init's shell and the modules the guest needs,
# with what they depend on, in the order insmod needs them.
out=$root/build/vm
mkdir -p "$out"
initrd=$out/initrd-$kernel.gz
if [[ ! -s $initrd || scripts/vm-line.sh -nt $initrd ]]; then
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    mkdir -p "$stage"/{bin,lib/modules,proc,sys,dev,mnt}
    cp /bin/busybox "$stage/bin/busybox"
    order=()
    add() {
        local m=$1 d
        for d in $(modinfo -k "$kernel" -F depends "$m" | tr , ' '); do add "$d"; done
        local seen
        for seen in "${order[@]}"; do [[ $seen == "$m" ]] && return; done
        order+=("$m")
    }
    for m in virtio_pci 9pnet_virtio 9p xhci-pci sd_mod sg usb-storage vfat exfat \
        nls_cp437 nls_utf8 nls_ascii ftdi_sio; do
        add "$m"
    done
    for m in "${order[@]}"; do
        f=$(modinfo -k "$kernel" -n "$m")
        case "$f" in
            *.ko.xz) xz -dc "$f" >"$stage/lib/modules/$m.ko" ;;
            *.ko.zst) zstd -qdc "$f" >"$stage/lib/modules/$m.ko" ;;
            *) cp "$f" "$stage/lib/modules/$m.ko" ;;
        esac
        echo "$m" >>"$stage/modorder"
    done
    cat >"$stage/init" <<'EOF'
#!/bin/busybox sh
# The guest: the modules, the host's root read-only at /mnt with the scratch
# directory (written by both sides, the same path inside and out) and fresh
# tmpfs for /tmp and /run, then the job the host wrote, chrooted.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modorder); do insmod /lib/modules/$m.ko; done
scratch=$(sed -n 's/.*qmv.scratch=\([^ ]*\).*/\1/p' /proc/cmdline)
mount -t 9p -o trans=virtio,version=9p2000.L,ro host /mnt
mount -t tmpfs tmp /mnt/tmp
mount -t tmpfs run /mnt/run
mkdir -p "/mnt$scratch"
mount -t 9p -o trans=virtio,version=9p2000.L,cache=mmap scratch "/mnt$scratch"
mount --bind /proc /mnt/proc
mount --bind /sys /mnt/sys
mount --bind /dev /mnt/dev
echo "qmv-guest: ready"
chroot /mnt /bin/sh "$scratch/guest.sh"
echo "qmv-guest: exit $?"
sync
poweroff -f
EOF
    chmod +x "$stage/init"
    (cd "$stage" && find . | cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd.tmp"
    mv "$initrd.tmp" "$initrd"
fi

export QMV_VM_KERNEL=/boot/vmlinuz-$kernel
export QMV_VM_INITRD=$initrd
if ((prepare_only)); then
    echo "kernel $QMV_VM_KERNEL"
    echo "initrd $QMV_VM_INITRD"
    exit 0
fi
if [[ ! -x $build/bin/qmv || ! -f $build/bin/std/libZuCRLib.so ]]; then
    cmake --preset debug >/dev/null
    cmake --build "$build" -j3 --target qmv StdZuCRLib
fi
[[ $build == /* ]] || build=$root/$build
exec python3 tests/vm/vm_line.py --bin "$build/bin" "${args[@]}"
