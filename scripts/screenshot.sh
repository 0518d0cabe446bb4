#!/usr/bin/env bash
# Takes pictures of the station window on private X servers (Xvfb, each on a
# display number it picks itself, with openbox as the window manager so that
# windows are maximised as on a desktop), on simulated lines tested by the
# auto operator.
#
#   scripts/screenshot.sh [OUT.png] [LANGUAGE]   the README's picture (default docs/window.png,
#                                                language 0 English, 1 Chinese): 1920 x 1080,
#                                                four positions, the first start
#   scripts/screenshot.sh --set DIR              the whole set into DIR: 1366 x 768 and
#                                                1920 x 1080, English and Chinese, Normal mode
#                                                with 1 and 8 positions, Simple and Random mode,
#                                                the first start, a window maximised from a
#                                                saved placement, a stopped station; and
#                                                DIR/contact-sheet.png of them all
#   scripts/screenshot.sh --one OUT W H LANGUAGE POSITIONS MODE STATE
#                                                one picture of the set (MODE normal, simple or
#                                                random; STATE first, maximised or stopped)
#
# QMV_BIN=DIR takes the programs from that build (build/debug/bin) instead of
# building the release ones.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
source scripts/deps.sh
qmv_install_deps openbox xdotool wmctrl

if [[ -n "${QMV_BIN:-}" ]]; then
    bin="$(realpath "$QMV_BIN")"
else
    cmake --preset release >/dev/null
    cmake --build --preset release --target qmv qmv-sim ZuCRLib >/dev/null
    bin="$repo/build/release/bin"
fi

work="$(mktemp -d)"
xvfb=""
wm=""
qmv_pid=""
display=""

stop_station() {
    if [[ -n "$qmv_pid" ]]; then
        kill "$qmv_pid" 2>/dev/null || true
        wait "$qmv_pid" 2>/dev/null || true  # it writes into the world until it has ended
        qmv_pid=""
    fi
}
stop_x() {
    stop_station
    [[ -n "$wm" ]] && { kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; }
    [[ -n "$xvfb" ]] && { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
    wm=""
    xvfb=""
}
cleanup() {
    stop_x
    rm -rf "$work"
}
trap cleanup EXIT

# A private X server of W x H with a window manager; sets $display.
start_x() {
    local w=$1 h=$2
    : >"$work/display"
    Xvfb -displayfd 1 -screen 0 "${w}x${h}x24" -nolisten tcp >"$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do
        grep -q . "$work/display" && break
        sleep 0.05
    done
    display=":$(head -n1 "$work/display")"
    DISPLAY="$display" openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    for _ in $(seq 100); do
        DISPLAY="$display" wmctrl -m >/dev/null 2>&1 && break
        sleep 0.05
    done
}

# The station's window, once it is mapped.
window_id() {
    local id=""
    for _ in $(seq 300); do
        id="$(DISPLAY="$display" xdotool search --onlyvisible --name '^Korvane Quillmark$' 2>/dev/null |
            head -n1 || true)"
        [[ -n "$id" ]] && break
        sleep 0.1
    done
    echo "$id"
}

count_logs() {
    ls "$1" 2>/dev/null | grep -c '^pass_' || true
}

# shot OUT W H LANGUAGE POSITIONS MODE STATE
#   MODE normal | simple | random;  STATE first | maximised | stopped
shot() {
    local out=$1 w=$2 h=$3 language=$4 positions=$5 mode=$6 state=$7
    local st="$work/station" world="$work/world"
    rm -rf "$st" "$world"
    mkdir -p "$st/logs"
    "$bin/qmv-sim" init "$world" --hubs 1 --ports 8 >/dev/null
    local detect=1 picture=0
    case "$mode" in
        simple) detect=0 picture=1 positions=1 ;;
        random) detect=2 picture=1 positions=1 ;;
    esac
    {
        printf '[QMV Config]\r\nDetect Mode=%s\r\nView Num=%s\r\nPicture Only=%s\r\n' \
            "$detect" "$positions" "$picture"
        printf 'Language ID=%s\r\nPass Log=1\r\nPass LogFile=%s\r\n' "$language" "$st/logs/pass.log"
        if [[ "$state" == maximised ]]; then
            # A window the operator left at half the screen last time.
            printf '[QMV MAIN FRAME]\r\nRECTX=%s\r\nRECTY=%s\r\nRECTCX=%s\r\nRECTCY=%s\r\n' \
                $((w / 4)) $((h / 4)) $((w / 2)) $((h / 2))
        fi
    } >"$st/config.ini"
    DISPLAY="$display" "$bin/qmv" --station-dir "$st" --sim-world "$world" \
        --auto-operator good --time-scale 3 >"$work/qmv.out" 2>&1 &
    qmv_pid=$!
    local id
    id="$(window_id)"
    if [[ -z "$id" ]]; then
        echo "no window for $out:" >&2
        cat "$work/qmv.out" >&2
        stop_station
        return 1
    fi
    if [[ "$state" == maximised ]]; then
        sleep 1
        DISPLAY="$display" wmctrl -i -r "$id" -b add,maximized_vert,maximized_horz
    fi
    # Some readers through, others under test.
    if [[ "$mode" == normal ]]; then
        local want=$((positions + 1))
        for _ in $(seq 400); do
            (($(count_logs "$st/logs") >= want)) && break
            sleep 0.1
        done
        sleep 1.2
    elif [[ "$mode" == random ]]; then
        # Cards in the reader, the first ones marked.
        for _ in $(seq 300); do
            (($("$bin/qmv-sim" show "$world" | grep -o '"card":{' | wc -l) >= 2)) && break
            sleep 0.05
        done
        sleep 0.6
    else
        # Mid-way through a reader's steps.
        sleep 3
    fi
    if [[ "$state" == stopped ]]; then
        DISPLAY="$display" xdotool windowactivate --sync "$id" key --clearmodifiers ctrl+t
        sleep 2
        # A reader plugged in while stopped: the tree shows it waiting.
        "$bin/qmv-sim" unplug "$world" --hub 1 --port "$positions" >/dev/null 2>&1 || true
        sleep 1
        "$bin/qmv-sim" plug "$world" --hub 1 --port "$positions" >/dev/null
        sleep 1.5
    fi
    DISPLAY="$display" import -window root "$out"
    stop_station
    echo "$out"
}

if [[ "${1:-}" == "--one" ]]; then
    shift
    start_x "$2" "$3"
    shot "$(realpath -m "$1")" "$2" "$3" "$4" "$5" "$6" "$7"
    exit 0
fi

if [[ "${1:-}" == "--set" ]]; then
    dir="$(realpath -m "${2:?a directory for the set}")"
    mkdir -p "$dir"
    for size in 1366x768 1920x1080; do
        w=${size%x*}
        h=${size#*x}
        start_x "$w" "$h"
        for language in 0 1; do
            lang=$([[ $language == 0 ]] && echo en || echo zh)
            shot "$dir/$size-$lang-normal-1-first.png" "$w" "$h" "$language" 1 normal first
            shot "$dir/$size-$lang-normal-8-first.png" "$w" "$h" "$language" 8 normal first
            shot "$dir/$size-$lang-normal-8-maximised.png" "$w" "$h" "$language" 8 normal maximised
            shot "$dir/$size-$lang-normal-8-stopped.png" "$w" "$h" "$language" 8 normal stopped
            shot "$dir/$size-$lang-simple-first.png" "$w" "$h" "$language" 1 simple first
            shot "$dir/$size-$lang-random-first.png" "$w" "$h" "$language" 1 random first
        done
        stop_x
    done
    # 256 colours keep the sheet small enough for the repository.
    montage -label '%t' -pointsize 14 -geometry 640x+6+6 -tile 4x -background '#e8e8e8' \
        "$dir"/1366x768-*.png "$dir"/1920x1080-*.png -colors 256 "PNG8:$dir/contact-sheet.png"
    echo "Contact sheet: $dir/contact-sheet.png"
    exit 0
fi

out="$(realpath -m "${1:-$repo/docs/window.png}")"
language="${2:-0}"
start_x 1920 1080
shot "$out" 1920 1080 "$language" 4 normal first >/dev/null
echo "Window picture: $out"
