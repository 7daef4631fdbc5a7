#!/bin/bash
# Installs what building, running and testing the game table need on Debian 12, and only what
# is missing; with the argument "fuzz", also what the fuzz targets need, with "bench", what the
# benchmark's simulated LAN needs. Uses sudo when not run as root.
set -euo pipefail

packages=(
    g++ cmake make pkg-config
    qt6-base-dev qt6-base-dev-tools
    fonts-ipafont-gothic
    xvfb xauth xdotool xclip x11-utils openbox
    python3 python3-matplotlib iproute2 procps nftables
    desktop-file-utils
    ncat
    dpkg-dev file lintian appstream systemd
    dbus at-spi2-core python3-pyatspi gir1.2-atspi-2.0
    orca speech-dispatcher speech-dispatcher-espeak-ng
    dbus-daemon avahi-daemon avahi-utils
)
# `make fuzz` builds with clang's libFuzzer.
if [ "${1:-}" = fuzz ]; then
    packages+=(clang libclang-rt-14-dev)
fi
# The LAN loads of `make bench`: packet loss with nft, delay with wirefilter (no netem here).
if [ "${1:-}" = bench ]; then
    packages+=(nftables vde-switch vde-wirefilter)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "Missing packages, and no sudo to install them with. As root, run:" >&2
        echo "    apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    sudo=(sudo)
fi
# A fresh desktop often runs its own updates right after boot: wait for the package manager's
# locks instead of failing at once ("Could not get lock"), and say so.
package_manager_busy() {
    lslocks --noheadings --output PATH 2>/dev/null |
        grep -qxE '/var/lib/(dpkg/lock-frontend|dpkg/lock|apt/lists/lock)'
}
wait_for_package_manager() {
    if package_manager_busy; then
        echo "Waiting for the package manager: another install or update holds its lock..."
        while package_manager_busy; do
            sleep 2
        done
    fi
}
echo "Installing: ${missing[*]}"
apt_options=(-o DPkg::Lock::Timeout=600)
wait_for_package_manager
"${sudo[@]}" apt-get "${apt_options[@]}" update -qq
wait_for_package_manager
# The tests run their own mDNS responders, each in a network namespace of its own. Without
# systemd nothing else keeps avahi-daemon's package from starting one on the machine's network:
# a policy-rc.d that refuses every start, for that one install.
avahi=()
rest=()
for package in "${missing[@]}"; do
    if [ "$package" = avahi-daemon ]; then avahi=(avahi-daemon); else rest+=("$package"); fi
done
install_packages() {
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${apt_options[@]}" install -y -qq \
        --no-install-recommends "$@"
}
[ ${#rest[@]} -eq 0 ] || install_packages "${rest[@]}"
if [ ${#avahi[@]} -ne 0 ]; then
    policy=/usr/sbin/policy-rc.d
    if [ ! -d /run/systemd/system ]; then
        # The machine's own policy, if any, is put back afterwards.
        if [ -e "$policy" ]; then
            "${sudo[@]}" mv "$policy" "$policy.vardis-saved"
            trap '"${sudo[@]}" mv -f "$policy.vardis-saved" "$policy"' EXIT
        else
            trap '"${sudo[@]}" rm -f "$policy"' EXIT
        fi
        printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod 755 "$policy"
    fi
    wait_for_package_manager
    install_packages "${avahi[@]}"
fi
