# shellcheck shell=bash
# Sourced by the project's scripts.
#
#   package_installed PACKAGE
#       true when the Debian package is installed.
#   build_generator
#       the CMake generator for a new build folder: the caller's
#       CMAKE_GENERATOR, else Ninja where it is installed, else CMake's
#       default. Given as CMAKE_GENERATOR to a configure only: an existing
#       folder keeps the generator it was made with.
#   ensure_packages WHO PACKAGE...
#       installs the Debian packages that are missing when run as root;
#       otherwise prints the exact install line and exits 1. Packages of a
#       foreign architecture (name:arch) have their architecture added
#       first. ENSURE_NO_RECOMMENDS=1 installs without recommended packages.

package_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

build_generator() {
    if [ -n "${CMAKE_GENERATOR:-}" ]; then
        echo "$CMAKE_GENERATOR"
    elif command -v ninja >/dev/null; then
        echo Ninja
    else
        echo "Unix Makefiles"
    fi
}

ensure_packages() {
    local who="$1"
    shift
    local missing=() arches=() p a
    for p in "$@"; do
        package_installed "$p" || missing+=("$p")
        case "$p" in
            *:*)
                a="${p##*:}"
                if [ "$a" != "$(dpkg --print-architecture)" ] &&
                    ! dpkg --print-foreign-architectures | grep -qx "$a" &&
                    ! printf '%s\n' "${arches[@]}" | grep -qx "$a"; then
                    arches+=("$a")
                fi
                ;;
        esac
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    local options=(-y -qq)
    if [ "${ENSURE_NO_RECOMMENDS:-0}" = 1 ]; then
        options+=(--no-install-recommends)
    fi
    if [ "$(id -u)" -eq 0 ]; then
        local t0=$SECONDS
        for a in "${arches[@]}"; do
            echo "$who: adding architecture $a"
            dpkg --add-architecture "$a"
        done
        echo "$who: installing ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        # Wait for a concurrent apt/dpkg run rather than fail on its lock.
        apt-get -o DPkg::Lock::Timeout=600 update -qq
        apt-get -o DPkg::Lock::Timeout=600 install "${options[@]}" "${missing[@]}" >/dev/null
        echo "$who: packages installed in $((SECONDS - t0)) s"
    else
        echo "$who: missing packages. Install them with:" >&2
        for a in "${arches[@]}"; do
            echo "  sudo dpkg --add-architecture $a" >&2
        done
        [ ${#arches[@]} -eq 0 ] || echo "  sudo apt-get update" >&2
        echo "  sudo apt-get install ${options[*]/-qq/} ${missing[*]}" >&2
        exit 1
    fi
}
