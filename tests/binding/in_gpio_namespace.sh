#!/usr/bin/env bash
# Runs a command in a private mount namespace where
# /sys/class/gpio/gpio17/value is a plain file, as the kernel's sysfs GPIO
# would present it. Needs root; exits 77 (skipped) otherwise.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: a private mount namespace needs root"
    exit 77
fi
exec unshare -m sh -c '
    mount -t tmpfs vexo-gpio /sys/class &&
    mkdir -p /sys/class/gpio/gpio17 &&
    : > /sys/class/gpio/gpio17/value &&
    exec "$@"' in_gpio_namespace "$@"
