#!/usr/bin/env bash
# Installs what is missing, builds the station and starts it.
#
#   scripts/run.sh                 a simulated line of four readers in ./station/world, tested
#                                  headless in Normal mode by the auto operator; shows the results
#   scripts/run.sh ARGS...         the station with these qmv arguments (see --help), for example
#                                  -s (initialise the settings and end) or --headless
#
# The station directory is ./station unless QMV_STATION_DIR or --station-dir names another.
# For the simulated line: QMV_OPERATOR picks the operator's profile (good, wrong-card, slow,
# none; default good), QMV_READERS how many readers it tests (default 8), QMV_TIME_SCALE how
# much faster than real time the line runs (default 10).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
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

# Normal mode, four positions, result texts shown, pass and fail logs; the
# cards are the default list SD, xD, MSPRO.
config="$station/config.ini"
ini_set "$config" "QMV Config" "Detect Mode" 1
ini_set "$config" "QMV Config" "View Num" 4
ini_set "$config" "QMV Config" "Picture Only" 0
ini_set "$config" "QMV Config" "Pass Log" 1
ini_set "$config" "QMV Config" "Pass LogFile" "$station/logs/pass.log"
ini_set "$config" "QMV Config" "Fail Log" 1
ini_set "$config" "QMV Config" "Fail LogFile" "$station/logs/fail.log"

operator="${QMV_OPERATOR:-good}"
readers="${QMV_READERS:-8}"
scale="${QMV_TIME_SCALE:-10}"
args=(--headless --station-dir "$station" --sim-world "$world" --auto-operator "$operator"
      --max-readers "$readers" --time-scale "$scale")
echo "Starting: $qmv ${args[*]}"
echo
set +e
"$qmv" "${args[@]}"
status=$?
set -e
echo
echo "The station ended with exit status $status (0: every reader passed)."
echo "Detail logs in $station/logs:"
ls -1 "$station/logs"
echo
echo "Try the other operators: QMV_OPERATOR=wrong-card scripts/run.sh, QMV_OPERATOR=slow"
echo "scripts/run.sh; the line stays in $world (qmv-sim show $world)."
exit "$status"
