#!/usr/bin/env bash
# The tests that need a real kernel: an arm64 virtual machine (QEMU's virt
# board, software emulation) booted with Debian's arm64 kernel, whose PL011
# UART (/dev/ttyAMA0) carries the bus and whose PL061 GPIO controller
# (gpiochip504) drives the direction pin. The UART's other side is a pty on
# this host, answered by `vexo-serial station`.
#
#   scripts/vm.sh
#
# What it does: installs what is missing (qemu-system-arm and cpio; the
# arm64 cross build's packages through scripts/cross.sh), fetches the
# kernel package named by linux-image-arm64:arm64 and busybox-static:arm64
# with apt-get download into a cache (nothing is installed from them),
# builds tests/vm/test_vm and bench/bench_direction for arm64 and
# vexo-serial for this host, packs an initramfs (busybox, two virtio
# modules, the two programs and their runtime libraries), boots the machine
# with a time limit and reads the results back from its console file: the
# tests, then the benchmark's figures (software emulation: compare them
# with each other, not with a board). Work files: build/vm.
#
# Environment: VEXO_VM_CACHE (default ~/.cache/vexo_serial/vm),
# VEXO_VM_TIMEOUT (seconds the machine may run, default 90).
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/packages.sh
. scripts/packages.sh

t_start=$SECONDS
cache="${VEXO_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexo_serial/vm}"
work=build/vm
vm_timeout="${VEXO_VM_TIMEOUT:-90}"
mkdir -p "$cache" "$work"

# --- packages and builds ----------------------------------------------------

ENSURE_NO_RECOMMENDS=1 ensure_packages vm qemu-system-arm cpio binutils
VEXO_CROSS_BUILD_TARGET="test_vm bench_direction" scripts/cross.sh aarch64
scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target vexo_serial_cli
tool=build/dev/tools/vexo-serial
test_program=build/cross-aarch64/tests/test_vm
bench_program=build/cross-aarch64/tests/bench_direction

# --- the kernel and busybox, from the package archive -------------------

# The .deb of package (name:arch) in the cache, fetched when missing.
fetch_deb() {
    local package="$1" name="${1%%:*}" deb
    deb="$(find "$cache" -maxdepth 1 -name "${name}_*.deb" | sort | tail -n 1)"
    if [ -z "$deb" ]; then
        echo "vm: fetching $package" >&2
        if ! (cd "$cache" && apt-get download -qq "$package" 2>/dev/null); then
            # Package lists older than the archive: refresh them once.
            if [ "$(id -u)" -eq 0 ]; then
                apt-get -o DPkg::Lock::Timeout=600 update -qq
            fi
            (cd "$cache" && apt-get download -qq "$package")
        fi
        deb="$(find "$cache" -maxdepth 1 -name "${name}_*.deb" | sort | tail -n 1)"
    fi
    echo "$deb"
}

# The image package the metapackage depends on now; offline, the newest
# one in the cache.
kernel_package="$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1:arm64/p' | head -n 1)"
if [ -z "$kernel_package" ]; then
    cached="$(find "$cache" -maxdepth 1 -name 'linux-image-*-arm64_*.deb' | sort | tail -n 1)"
    [ -n "$cached" ] || {
        echo "vm: no package list names linux-image-arm64:arm64 (apt-get update?)" >&2
        exit 1
    }
    kernel_package="$(basename "$cached" | cut -d_ -f1):arm64"
fi
kernel_deb="$(fetch_deb "$kernel_package")"
busybox_deb="$(fetch_deb busybox-static:arm64)"

unpack() {  # deb dir: unpacked once per .deb
    if [ "$(cat "$2/.from" 2>/dev/null)" != "$1" ]; then
        rm -rf "$2"
        mkdir -p "$2"
        dpkg-deb -x "$1" "$2"
        echo "$1" >"$2/.from"
    fi
}
unpack "$kernel_deb" "$work/kernel"
unpack "$busybox_deb" "$work/busybox"
kernel="$(find "$work/kernel/boot" -name 'vmlinuz-*' | head -n 1)"
modules="$(find "$work/kernel/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)"

# --- the initramfs ----------------------------------------------------------

root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules,lib/aarch64-linux-gnu}
cp "$work/busybox/bin/busybox" "$root/bin/"
cp "$modules/kernel/drivers/virtio/virtio_mmio.ko" \
    "$modules/kernel/drivers/char/virtio_console.ko" "$root/lib/modules/"
cp "$test_program" "$root/test_vm"
cp "$bench_program" "$root/bench_direction"

# The runtime libraries of the cross build, found by their NEEDED entries.
lib_dirs=(/usr/aarch64-linux-gnu/lib /usr/lib/aarch64-linux-gnu/android
    /usr/lib/aarch64-linux-gnu /lib/aarch64-linux-gnu)
add_libraries() {
    local needed lib d
    for needed in $(readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
        [ -e "$root/lib/aarch64-linux-gnu/$needed" ] && continue
        lib=""
        for d in "${lib_dirs[@]}"; do
            if [ -e "$d/$needed" ]; then
                lib="$d/$needed"
                break
            fi
        done
        [ -n "$lib" ] || {
            echo "vm: $needed (needed by $1) not found" >&2
            exit 1
        }
        cp -L "$lib" "$root/lib/aarch64-linux-gnu/$needed"
        add_libraries "$root/lib/aarch64-linux-gnu/$needed"
    done
}
add_libraries "$root/test_vm"
add_libraries "$root/bench_direction"
ln -sf aarch64-linux-gnu/ld-linux-aarch64.so.1 "$root/lib/ld-linux-aarch64.so.1"

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debugfs /sys/kernel/debug
insmod /lib/modules/virtio_mmio.ko
insmod /lib/modules/virtio_console.ko
# The console's node can appear a moment before the console takes writes.
for i in $(seq 50); do (: >/dev/hvc0) 2>/dev/null && break; sleep 0.1; done
exec >/dev/hvc0 2>&1
echo "vm: $(uname -sr) up after $(cut -d' ' -f1 /proc/uptime) s"
LD_LIBRARY_PATH=/lib/aarch64-linux-gnu /test_vm --gtest_color=no
echo "vm: tests exit $?"
LD_LIBRARY_PATH=/lib/aarch64-linux-gnu /bench_direction
# The console's last lines reach the host before the machine stops.
sleep 0.5
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# --- the machine ------------------------------------------------------------

console="$work/console.log"
# Boots the machine once: the tests run as its init, and the station answers
# on its UART meanwhile. Sets qemu_status.
boot_machine() {
    rm -f "$console" "$work/qemu.out"
    echo "vm: booting $(basename "$kernel") with $(du -h "$work/initrd.gz" | cut -f1) of initramfs"
    timeout "$vm_timeout" qemu-system-aarch64 -M virt -cpu cortex-a53 -m 512 -display none \
        -no-reboot -nic none -monitor none \
        -kernel "$kernel" -initrd "$work/initrd.gz" -append "console=hvc0 rdinit=/init panic=-1 quiet" \
        -device virtio-serial-device -chardev "file,id=con,path=$console" \
        -device virtconsole,chardev=con -serial pty >"$work/qemu.out" 2>&1 &
    qemu=$!
    pty=""
    for _ in $(seq 200); do
        pty="$(sed -n 's|.*redirected to \(/dev/pts/[0-9]*\) (label serial0).*|\1|p' "$work/qemu.out")"
        [ -n "$pty" ] && break
        sleep 0.05
    done
    if [ -z "$pty" ]; then
        kill "$qemu" 2>/dev/null || true
        cat "$work/qemu.out" >&2
        echo "vm: FAILED: QEMU gave the UART no pty" >&2
        exit 1
    fi
    "$tool" station "$pty" --duration "$vm_timeout" >"$work/station.log" 2>&1 &
    station=$!
    qemu_status=0
    wait "$qemu" || qemu_status=$?
    kill -TERM "$station" 2>/dev/null || true
    wait "$station" 2>/dev/null || true
}

boot_machine
# Seen once in many runs: the machine ran its tests (the station answered)
# but nothing reached the console file. A console that stayed empty says
# nothing about the tests, so the machine boots once more.
if [ "$qemu_status" -eq 0 ] && ! grep -q '^vm: ' "$console"; then
    echo "vm: the machine's console stayed empty; booting it once more" >&2
    boot_machine
fi

cat "$console"
echo "vm: $(tail -n 1 "$work/station.log")"
if [ "$qemu_status" -ne 0 ]; then
    echo "vm: FAILED: the machine did not power off in $vm_timeout s (status $qemu_status)" >&2
    cat "$work/qemu.out" >&2
    exit 1
fi
if ! grep -q '^vm: tests exit 0' "$console"; then
    echo "vm: FAILED: the tests in the machine failed" >&2
    exit 1
fi
echo "vm: passed in $((SECONDS - t_start)) s"
