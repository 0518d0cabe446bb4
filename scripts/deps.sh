#!/usr/bin/env bash
# Installs the Debian packages that building, testing and trying the station
# need (jq reads the JSON of qmv-sim show in the docs' examples; python3 runs
# the layer check and the emulated line's driver, clang-format the format
# check; chromium and python3-prometheus-client check the line's dashboard as
# a browser and a Prometheus server read it), and only those that are
# missing. Sourced by run.sh and test.sh.
set -euo pipefail

QMV_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    libsodium-dev libsqlite3-dev libpq-dev postgresql libcpp-httplib-dev
    libblockdev-dev libblockdev-fs-dev libblockdev-utils-dev libglib2.0-dev dosfstools
    dbus-daemon
    libpcsclite-dev pcscd vsmartcard-vpcd
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-svg-dev qt6-qpa-plugins libqt6svg6 fonts-noto-cjk
    xvfb xauth imagemagick
    jq python3 clang-format
    chromium python3-prometheus-client
    appstream
)

qmv_install_deps() {
    local missing=()
    local p
    for p in "${QMV_PACKAGES[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if ((${#missing[@]} == 0)); then
        return 0
    fi
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
}
