#!/usr/bin/env bash
# Installs what is missing, builds the station and starts it.
#
#   scripts/run.sh                 initialise the station in ./station and say what it did
#   scripts/run.sh --headless      run the console station until Ctrl+C
#   scripts/run.sh ARGS...         any other qmv arguments (see --help)
#
# The station directory is ./station unless QMV_STATION_DIR or --station-dir names another.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
source scripts/deps.sh
qmv_install_deps

cmake --preset release >/dev/null
cmake --build --preset release --target qmv

qmv="$repo/build/release/bin/qmv"
station="${QMV_STATION_DIR:-$repo/station}"
args=("$@")
if ((${#args[@]} == 0)); then
    args=(-s)
fi
has_dir=0
for a in "${args[@]}"; do
    [[ "$a" == --station-dir || "$a" == --station-dir=* ]] && has_dir=1
done
if ((has_dir == 0)); then
    args=(--station-dir "$station" "${args[@]}")
fi

echo "Starting: $qmv ${args[*]}"
set +e
"$qmv" "${args[@]}"
status=$?
set -e
if (($# == 0)); then
    echo
    echo "The station initialised its settings and trace in $station and ended:"
    ls -l "$station"
    echo "Run 'scripts/run.sh --headless' to keep the console station running (Ctrl+C stops it)."
fi
exit "$status"
