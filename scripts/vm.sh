#!/usr/bin/env bash
# The tests that need a real kernel: an arm64 virtual machine (QEMU's virt
# board, software emulation) booted with Debian's arm64 kernel, whose PL011
# UART (/dev/ttyAMA0) carries the bus and whose PL061 GPIO controller
# (gpiochip504) drives the direction pin. The UART's other side is a pty on
# this host, answered by `vexo-serial station`.
#
# A USB serial adapter beside it: QEMU's usb-serial device (an FTDI chip to
# the guest's ftdi_sio: /dev/ttyUSB0) on an xHCI controller. Its other side
# is a unix socket served by tests/vm/usb_host.py, which answers the
# commands as the station does and, asked on a virtio serial port of the
# guest (vexo.ctl), unplugs and replugs the adapter through QEMU's monitor
# (QMP: device_del / device_add) while the guest's tests wait for it.
#
#   scripts/vm.sh
#
# What it does: installs what is missing (qemu-system-arm and cpio; the
# arm64 cross build's packages through scripts/cross.sh), fetches the
# kernel package named by linux-image-arm64:arm64 and busybox-static:arm64
# with apt-get download into a cache (nothing is installed from them),
# builds tests/vm/test_vm and bench/bench_direction for arm64 and
# vexo-serial for this host, packs an initramfs (busybox, the kernel
# modules of the virtio console and of the USB adapter with what they
# depend on, the two programs and their runtime libraries), boots the
# machine with a time limit and reads the results back from its console
# file: the tests, then the benchmark's figures (software emulation:
# compare them with each other, not with a board). Work files: build/vm.
#
# Environment: VEXO_VM_CACHE (default ~/.cache/vexo_serial/vm),
# VEXO_VM_TIMEOUT (seconds the machine may run, default 90),
# VEXO_VM_GTEST_ARGS (more arguments for the tests in the machine, e.g.
# --gtest_filter=VmUsb* or --gtest_also_run_disabled_tests).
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

ENSURE_NO_RECOMMENDS=1 ensure_packages vm qemu-system-arm cpio binutils python3
VEXO_CROSS_BUILD_TARGET="test_vm bench_direction" scripts/cross.sh aarch64
scripts/setup.sh
CMAKE_GENERATOR="$(build_generator)" cmake --preset dev >/dev/null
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

# The kernel modules the machine needs and what they depend on, as their
# .modinfo depends= fields name it (the package has no modules.dep: depmod
# writes it at install), each listed after what it depends on.
declare -A module_listed=()
module_list=()
module_file() {  # name: its .ko (- and _ are one in module names)
    local f
    f="$(find "$modules/kernel" -name "${1//[-_]/[-_]}.ko" | head -n 1)"
    [ -n "$f" ] || {
        echo "vm: module $1 is not in $(basename "$kernel_deb")" >&2
        exit 1
    }
    echo "$f"
}
add_module() {
    local name="${1//-/_}" file dep
    [ -z "${module_listed[$name]:-}" ] || return 0
    module_listed[$name]=1
    file="$(module_file "$1")"
    for dep in $(readelf -p .modinfo "$file" | sed -n 's/.*depends=//p' | tr ',' ' '); do
        add_module "$dep"
    done
    module_list+=("$file")
}
# The console; the USB adapter: QEMU's qemu-xhci is a PCI device (the PCI
# host bridge is built in), its usb-serial an FTDI chip.
for m in virtio_mmio virtio_console xhci_pci ftdi_sio; do
    add_module "$m"
done
for f in "${module_list[@]}"; do
    cp "$f" "$root/lib/modules/"
    basename "$f" >>"$root/lib/modules/order"
done
echo "vm: modules loaded in this order: $(tr '\n' ' ' <"$root/lib/modules/order")"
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

# More arguments for the tests, one a line.
for a in ${VEXO_VM_GTEST_ARGS:-}; do
    echo "$a"
done >"$root/gtest_args"

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t debugfs debugfs /sys/kernel/debug
for m in $(cat /lib/modules/order); do
    insmod "/lib/modules/$m"
done
# The console's node can appear before the console takes writes (opening
# it fails until then). Only a character device is opened: a redirection
# to a node not there yet would make a plain file of that name.
for i in $(seq 100); do
    [ -c /dev/hvc0 ] && (: >/dev/hvc0) 2>/dev/null && break
    sleep 0.05
done
[ -c /dev/hvc0 ] || poweroff -f
exec >/dev/hvc0 2>&1
echo "vm: $(uname -sr) up after $(cut -d' ' -f1 /proc/uptime) s"
LD_LIBRARY_PATH=/lib/aarch64-linux-gnu /test_vm --gtest_color=no $(cat /gtest_args)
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
rm -f "$console" "$work/qemu.out" "$work"/*.sock
echo "vm: booting $(basename "$kernel") with $(du -h "$work/initrd.gz" | cut -f1) of initramfs"
# The sockets are QEMU's (server=on,wait=off); their host side connects
# once QEMU is up. The usb-serial device is attached to the guest's bus
# only while its chardev is connected.
timeout "$vm_timeout" qemu-system-aarch64 -M virt -cpu cortex-a53 -m 512 -display none \
    -no-reboot -nic none -monitor none \
    -kernel "$kernel" -initrd "$work/initrd.gz" -append "console=hvc0 rdinit=/init panic=-1 quiet" \
    -device virtio-serial-device -chardev "file,id=con,path=$console" \
    -device virtconsole,chardev=con \
    -chardev "socket,id=control,path=$work/control.sock,server=on,wait=off" \
    -device virtserialport,chardev=control,name=vexo.ctl \
    -device qemu-xhci,id=xhci \
    -chardev "socket,id=usbline,path=$work/usb-line.sock,server=on,wait=off" \
    -device usb-serial,bus=xhci.0,chardev=usbline,id=usbser0 \
    -qmp "unix:$work/qmp.sock,server=on,wait=off" \
    -serial pty >"$work/qemu.out" 2>&1 &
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
/usr/bin/python3 tests/vm/usb_host.py "$work" --duration "$vm_timeout" >"$work/usb_host.log" 2>&1 &
usb_host=$!
qemu_status=0
wait "$qemu" || qemu_status=$?
kill -TERM "$station" 2>/dev/null || true
wait "$station" 2>/dev/null || true
# The USB adapter's host side ends by itself once QEMU's sockets close.
usb_host_status=0
wait "$usb_host" || usb_host_status=$?

cat "$console"
echo "vm: $(tail -n 1 "$work/station.log")"
echo "vm: $(tail -n 1 "$work/usb_host.log")"
if [ "$qemu_status" -ne 0 ]; then
    echo "vm: FAILED: the machine did not power off in $vm_timeout s (status $qemu_status)" >&2
    cat "$work/qemu.out" >&2
    exit 1
fi
if ! grep -q '^vm: ' "$console"; then
    echo "vm: FAILED: nothing reached the machine's console" >&2
    cat "$work/qemu.out" >&2
    exit 1
fi
if [ "$usb_host_status" -ne 0 ]; then
    echo "vm: FAILED: the USB adapter's host side failed" >&2
    cat "$work/usb_host.log" >&2
    exit 1
fi
if grep -q '^\[  SKIPPED \]' "$console"; then
    echo "vm: FAILED: tests skipped in the machine (its UART, GPIO or USB adapter missing)" >&2
    exit 1
fi
if ! grep -q '^vm: tests exit 0' "$console"; then
    echo "vm: FAILED: the tests in the machine failed" >&2
    exit 1
fi
echo "vm: passed in $((SECONDS - t_start)) s"
