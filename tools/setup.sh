#!/usr/bin/env bash
# Checks that the Debian packages the build and the tests need are
# installed. As root it installs what is missing; otherwise it prints the
# exact install line and fails.
set -euo pipefail

PACKAGES=(
    cmake g++ make pkg-config
    libgtest-dev libgmock-dev
    android-liblog-dev
    openjdk-17-jdk-headless
    clang-format clang-tidy
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
else
    echo "setup: missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
