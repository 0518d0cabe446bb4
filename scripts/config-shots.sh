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

# A private X server on a display number it picks itself.
work="$(mktemp -d)"
Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp >"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
    grep -q . "$work/display" && break
    sleep 0.05
done
display=":$(head -n1 "$work/display")"

DISPLAY="$display" QT_QPA_PLATFORM=xcb QMV_GUI_SHOTS="$out" QMV_DIALOG_PICTURES="$out" \
    build/debug/bin/qmv_gui_tests \
    --gtest_filter='ConfigSheetTest.PagesShowEveryTextWhole:CardDetailTest.NothingClippedInEitherLanguage:Rs232DialogTest.*Clipped*'
ls -1 "$out"
