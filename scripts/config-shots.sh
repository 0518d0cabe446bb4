#!/usr/bin/env bash
# Draws the configuration sheet's pages and dialogs in English and Chinese on
# a private X server (Xvfb) into docs/config/: the window tests that check
# every text fits its control save what they check.
#
#   scripts/config-shots.sh [OUT_DIR]     default docs/config
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
out="$(realpath -m "${1:-$repo/docs/config}")"
source scripts/deps.sh
qmv_install_deps

cmake --preset debug >/dev/null
cmake --build --preset debug --target qmv_gui_tests >/dev/null
mkdir -p "$out"

display=""
for n in $(seq 90 140); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
        display=":$n"
        break
    fi
done
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [[ -e /tmp/.X11-unix/X${display#:} ]] && break
    sleep 0.1
done

DISPLAY="$display" QT_QPA_PLATFORM=xcb QMV_GUI_SHOTS="$out" QMV_DIALOG_PICTURES="$out" \
    build/debug/bin/qmv_gui_tests \
    --gtest_filter='ConfigSheetTest.PagesShowEveryTextWhole:CardDetailTest.NothingClippedInEitherLanguage:Rs232DialogTest.*Clipped*'
ls -1 "$out"
