#!/usr/bin/env bash
# Installs what is missing, builds the station and starts it.
#
#   scripts/run.sh                 a simulated line of one hub in ./station/world, where the auto
#                                  operator has eight readers tested in Normal mode, four positions
#                                  at a time, in the window on a desktop, else on the console;
#                                  shows the results
#   scripts/run.sh ARGS...         the station with these qmv arguments (see --help), for example
#                                  -s (initialise the settings and end) or --headless
#
# The station directory is ./station unless QMV_STATION_DIR or --station-dir names another.
# With a display (DISPLAY or WAYLAND_DISPLAY) the station opens its window, with a dock to
# drive the simulated line by hand; QMV_HEADLESS=1 runs it on the console instead.
# For the simulated line: QMV_OPERATOR picks the operator's profile (good, wrong-card, slow,
# none; default good), QMV_READERS how many readers the operator plugs and after how many
# verdicts the station ends (default 8), QMV_TIME_SCALE how much faster than real time the
# line runs (default 10; with none, whoever drives the line by hand wants 1, or every card
# wait runs out before they act). QMV_PROFILE=program also programs every reader's FLASH and
# EEPROM with the example images of `qmv-sim make-images`, written into the station
# directory, with serial numbers counting up from the last run's
# (docs/chip-programming-example.md). QMV_MODE picks the test mode: normal (default, four
# positions), simple (one reader at a time through a fixed sequence of steps: the VID/PID
# check, then one step per card, each marked on the picture panel) or random (one reader
# whose card slots are all watched; the operator inserts the cards in reverse list order).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"

profile="${QMV_PROFILE:-}"
mode="${QMV_MODE:-normal}"
case "$mode" in
    normal) detect_mode=1 views=4 ;;
    simple) detect_mode=0 views=1 ;;
    random) detect_mode=2 views=1 ;;
    *)
        echo "QMV_MODE must be normal, simple or random, not '$mode'" >&2
        exit 2
        ;;
esac
if [[ -n "$profile" && "$profile" != program ]]; then
    echo "QMV_PROFILE must be program or unset, not '$profile'" >&2
    exit 2
fi
source scripts/deps.sh
qmv_install_deps

cmake --preset release >/dev/null
cmake --build --preset release --target qmv qmv-sim ZuCRLib

bin="$repo/build/release/bin"
qmv="$bin/qmv"
station="${QMV_STATION_DIR:-$repo/station}"

# Sets KEY=VALUE in [SECTION] of an INI file with CR LF line ends, keeping
# everything else as it is.
ini_set() {
    local file=$1 section=$2 key=$3 value=$4
    touch "$file"
    awk -v s="[$section]" -v k="$key" -v v="$value" '
        BEGIN { ins = 0; done = 0 }
        { sub(/\r$/, "") }
        /^\[/ {
            if (ins && !done) { print k "=" v; done = 1 }
            ins = (tolower($0) == tolower(s))
        }
        ins && tolower(substr($0, 1, length(k) + 1)) == tolower(k "=") {
            if (!done) { print k "=" v; done = 1 }
            next
        }
        { print }
        END { if (!done) { if (!ins) print s; print k "=" v } }
    ' "$file" | sed 's/$/\r/' >"$file.new"
    mv "$file.new" "$file"
}

# Whether [SECTION] of an INI file has KEY.
ini_has() {
    local file=$1 section=$2 key=$3
    [[ -f "$file" ]] || return 1
    awk -v s="[$section]" -v k="$key" '
        BEGIN { ins = 0; found = 0 }
        { sub(/\r$/, "") }
        /^\[/ { ins = (tolower($0) == tolower(s)); next }
        ins && tolower(substr($0, 1, length(k) + 1)) == tolower(k "=") { found = 1 }
        END { exit !found }
    ' "$file"
}

# Sets every key of an INI snippet in the config. A serial number is set only
# when the config has none yet: the station keeps the last one it issued
# there, so the numbers go on from run to run and none is issued twice.
ini_merge() {
    local snippet=$1 file=$2 section="" line key
    while IFS= read -r line || [[ -n "$line" ]]; do
        line=${line%$'\r'}
        case "$line" in
            "" | ";"* | "#"*) continue ;;
            "["*"]")
                section=${line#"["}
                section=${section%"]"}
                continue
                ;;
        esac
        key=${line%%=*}
        if [[ "$key" == *"Serial Number" ]] && ini_has "$file" "$section" "$key"; then
            continue
        fi
        ini_set "$file" "$section" "$key" "${line#*=}"
    done <"$snippet"
}

# Reads the JSON of `qmv-sim show` and prints each reader's id, FLASH and
# EEPROM serial number, tab-separated: the readers on the line, then those
# taken off it in the order they went.
serials_by_reader() {
    grep -o '"\(id\|flash_serial\|eeprom_serial\)":"[^"]*"' |
        sed 's/^"[a-z_]*":"\(.*\)"$/\1/' | paste - - -
}

if (($# > 0)); then
    args=("$@")
    has_dir=0
    for a in "${args[@]}"; do
        [[ "$a" == --station-dir || "$a" == --station-dir=* ]] && has_dir=1
    done
    if ((has_dir == 0)); then
        args=(--station-dir "$station" "${args[@]}")
    fi
    echo "Starting: $qmv ${args[*]}"
    exec "$qmv" "${args[@]}"
fi

# A line of one hub with eight ports. The auto operator plugs a reader into
# the port of each of the four positions (ports 1 to 4) as its worker asks
# for one, and a fresh one after each verdict, until it has plugged them all.
world="$station/world"
mkdir -p "$station/logs"
rm -rf "$world"
"$bin/qmv-sim" init "$world" --hubs 1 --ports 8 >/dev/null

# Normal mode with four positions (or Simple or Random mode with one), result
# texts shown, pass and fail logs; the cards are the default list SD, xD, MSPRO.
config="$station/config.ini"
ini_set "$config" "QMV Config" "Detect Mode" "$detect_mode"
ini_set "$config" "QMV Config" "View Num" "$views"
# Simple mode starts each reader with the VID/PID check, so that a reader is
# taken out after its sequence and the next one plugged.
if [[ "$mode" == simple ]]; then
    ini_set "$config" "QMV FW Info" "Check VIDPID" 1
elif ini_has "$config" "QMV FW Info" "Check VIDPID"; then
    ini_set "$config" "QMV FW Info" "Check VIDPID" 0
fi
ini_set "$config" "QMV Config" "Picture Only" 0
ini_set "$config" "QMV Config" "Pass Log" 1
ini_set "$config" "QMV Config" "Pass LogFile" "$station/logs/pass.log"
ini_set "$config" "QMV Config" "Fail Log" 1
ini_set "$config" "QMV Config" "Fail LogFile" "$station/logs/fail.log"

# Chip programming: the example images and their keys, or programming off
# again after a programming run.
if [[ "$profile" == program ]]; then
    "$bin/qmv-sim" make-images "$station" >/dev/null
    ini_merge "$station/config-program.ini" "$config"
    echo "Programming FLASH ($station/flash.bin) and EEPROM ($station/eeprom.bin) of every reader."
else
    for key in "Update FLASH" "Update EEPROM"; do
        if ini_has "$config" "QMV EFFFEE" "$key"; then
            ini_set "$config" "QMV EFFFEE" "$key" 0
        fi
    done
fi

operator="${QMV_OPERATOR:-good}"
readers="${QMV_READERS:-8}"
scale="${QMV_TIME_SCALE:-10}"
args=(--station-dir "$station" --sim-world "$world" --auto-operator "$operator"
      --max-readers "$readers" --time-scale "$scale")
# The window when there is a display to show it on (QMV_HEADLESS=1 keeps the
# console), with the simulated line's dock beside the panels.
if [[ "${QMV_HEADLESS:-0}" == 1 || ( -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ) ]]; then
    args=(--headless "${args[@]}")
else
    echo "Opening the station window; it closes by itself after $readers readers."
fi
echo "Starting: $qmv ${args[*]}"
echo
set +e
"$qmv" "${args[@]}"
status=$?
set -e
echo
echo "The station ended with exit status $status (0: every reader passed)."
if [[ "$mode" != normal ]]; then
    echo "In $mode mode the summary counts no verdicts (PASS:0000 FAIL:0000): the PASS and"
    echo "FAIL marks of the picture panel ([pic 0] lines) are the results."
fi
echo "Detail logs in $station/logs:"
ls -1 "$station/logs"
echo
if [[ "$profile" == program ]]; then
    echo "Serial numbers each reader got (reader, FLASH, EEPROM):"
    "$bin/qmv-sim" show "$world" | serials_by_reader || true
    echo
fi
echo "The test records of every run so far: $bin/qmv --report --station-dir $station"
echo "(--format html --out report.html for a page with charts)."
echo
echo "Try the other operators: QMV_OPERATOR=wrong-card scripts/run.sh, QMV_OPERATOR=slow"
echo "scripts/run.sh, or drive the line yourself: QMV_OPERATOR=none QMV_TIME_SCALE=1 scripts/run.sh."
echo "The line stays in $world; the whole of it as JSON:"
echo "  $bin/qmv-sim show $world"
exit "$status"
