#!/usr/bin/env bash
# Runs the benchmarks that are measured by figures against their aims, each
# QMV_BENCH_RUNS times (default 3), and prints one table: the median of each
# figure, its aim, and the machine's load before and after. Builds the release
# preset first. Arguments name benchmarks to run (default: all of them),
# e.g. scripts/bench.sh bench_discovery bench_copy.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qmv_install_deps

runs="${QMV_BENCH_RUNS:-3}"
all=(bench_discovery bench_bigrw bench_copy bench_flash bench_station bench_window)
benches=("$@")
((${#benches[@]} > 0)) || benches=("${all[@]}")

cmake --preset release >/dev/null
cmake --build --preset release --target "${benches[@]}" >/dev/null

# Arguments of the benchmarks that take their own: the station's runs are long,
# so it takes its median over three rounds itself and runs once.
declare -A extra=([bench_station]="--idle-seconds 10 --rounds 3")
declare -A times=([bench_station]=1)

out=$(mktemp "${TMPDIR:-/tmp}/qmv-bench-XXXXXX")
trap 'rm -f "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for b in "${benches[@]}"; do
    n=${times[$b]:-$runs}
    for ((i = 1; i <= n; ++i)); do
        echo "== $b, run $i of $n" >&2
        # shellcheck disable=SC2086
        if ! build/release/bin/"$b" ${extra[$b]:-} >"$out.run" 2>&1; then
            echo "$b failed:" >&2
            tail -20 "$out.run" >&2
        fi
        grep '^figure ' "$out.run" >>"$out" || echo "$b printed no figure" >&2
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$out.run"

printf '\n%-44s %10s   %-12s %s\n' "figure (median of its runs)" "value" "aim" ""
awk '
    { name = $2; value[name] = value[name] " " $4; aim[name] = $6 " " $7; gsub(/\)/, "", aim[name]) }
    END {
        for (name in value) {
            n = split(substr(value[name], 2), v, " ")
            # insertion sort, then the median
            for (i = 2; i <= n; ++i) { x = v[i]; j = i - 1; while (j > 0 && v[j] + 0 > x + 0) { v[j + 1] = v[j]; --j } v[j + 1] = x }
            m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            split(aim[name], a, " ")
            met = (a[1] == "<=") ? (m + 0 <= a[2] + 0) : (m + 0 >= a[2] + 0)
            printf "%-44s %10.2f   %-12s %s\n", name, m, a[1] " " a[2], met ? "ok" : "MISSED"
        }
    }' "$out" | sort
echo
echo "load average before: $load_before, after: $load_after ($(nproc) processors)"
