#!/usr/bin/env bash
# Takes the README's picture of the station window: a simulated line of four
# readers tested by the auto operator, the window on a private X server
# (Xvfb), captured by its title once readers have passed.
#
#   scripts/screenshot.sh [OUT.png] [LANGUAGE]    default docs/window.png, 0 English (1 Chinese)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
out="${1:-$repo/docs/window.png}"
language="${2:-0}"
source scripts/deps.sh
qmv_install_deps

cmake --preset release >/dev/null
cmake --build --preset release --target qmv qmv-sim ZuCRLib >/dev/null
bin="$repo/build/release/bin"

work="$(mktemp -d)"
display=""
for n in $(seq 90 140); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
        display=":$n"
        break
    fi
done
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
qmv_pid=""
cleanup() {
    if [[ -n "$qmv_pid" ]]; then
        kill "$qmv_pid" 2>/dev/null || true
        wait "$qmv_pid" 2>/dev/null || true  # it writes into the world until it has ended
    fi
    kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do
    [[ -e /tmp/.X11-unix/X${display#:} ]] && break
    sleep 0.1
done

mkdir -p "$work/station/logs"
"$bin/qmv-sim" init "$work/world" --hubs 1 --ports 8 >/dev/null
printf '[QMV Config]\r\nDetect Mode=1\r\nView Num=4\r\nPicture Only=0\r\nLanguage ID=%s\r\nPass Log=1\r\nPass LogFile=%s\r\n[QMV MAIN FRAME]\r\nRECTX=0\r\nRECTY=0\r\nRECTCX=1560\r\nRECTCY=960\r\n' \
    "$language" "$work/station/logs/pass.log" >"$work/station/config.ini"
DISPLAY="$display" "$bin/qmv" --station-dir "$work/station" --sim-world "$work/world" \
    --auto-operator good --time-scale 3 >/dev/null 2>&1 &
qmv_pid=$!
# Some readers through, others under test.
for _ in $(seq 300); do
    (($(ls "$work/station/logs" | grep -c '^pass_' || true) >= 5)) && break
    sleep 0.1
done
sleep 1.5
import -display "$display" -window "Korvane Quillmark" "$out"
echo "Window picture: $out"
