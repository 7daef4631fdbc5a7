#!/bin/bash
# Installs what building, running and testing the game table need on Debian 12, and only what
# is missing; with the argument "fuzz", also what the fuzz targets need. Uses sudo when not
# run as root.
set -euo pipefail

packages=(
    g++ cmake make pkg-config
    qt6-base-dev qt6-base-dev-tools
    fonts-ipafont-gothic
    xvfb xauth xdotool xclip x11-utils openbox
    python3 python3-matplotlib iproute2 procps
    desktop-file-utils
    ncat
    dpkg-dev file lintian appstream systemd
    dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0
    orca speech-dispatcher speech-dispatcher-espeak-ng
)
# `make fuzz` builds with clang's libFuzzer.
if [ "${1:-}" = fuzz ]; then
    packages+=(clang libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
