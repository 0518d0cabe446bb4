#!/usr/bin/env bash
# Installs what is missing, builds the station and runs the whole test suite:
# the debug build with every test (the layer and format checks among them),
# the emulated line on a real kernel, every subsystem that runs threads again
# under ThreadSanitizer, the station without the window under AddressSanitizer
# and UndefinedBehaviorSanitizer, a bounded fuzzing run, then the Debian
# package (QMV_SKIP_VM=1, QMV_SKIP_TSAN=1, QMV_SKIP_ASAN=1, QMV_SKIP_FUZZ=1 and
# QMV_SKIP_PACKAGE=1 leave those out; QMV_FUZZ_SECONDS sets the fuzzing time).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qmv_install_deps clang libclang-rt-14-dev

# A throwaway PostgreSQL for the line database's tests: a cluster in a
# temporary directory, listening on a Unix socket in that directory only, run
# as nobody when this script runs as root (PostgreSQL refuses root), stopped
# and removed when the script ends. The tests make a database of their own on
# it (QMV_TEST_PG); tests that stop and start a server start private ones.
qmv_stop_test_pg() {
    if [[ -n "${QMV_PG_DIR:-}" && -d "$QMV_PG_DIR" ]]; then
        "${QMV_PG_RUN[@]}" "$QMV_PG_BIN/pg_ctl" -D "$QMV_PG_DIR/data" -m fast -w stop \
            >/dev/null 2>&1 || true
        rm -rf "$QMV_PG_DIR"
    fi
}
qmv_start_test_pg() {
    QMV_PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [[ -z "$QMV_PG_BIN" || ! -x "$QMV_PG_BIN/initdb" ]]; then
        echo "no PostgreSQL server programs in /usr/lib/postgresql/*/bin" >&2
        return 1
    fi
    QMV_PG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/qmv-test-pg-XXXXXX")
    QMV_PG_RUN=()
    if [[ $(id -u) -eq 0 ]]; then
        chown "$(id -u nobody):$(id -g nobody)" "$QMV_PG_DIR"
        QMV_PG_RUN=(setpriv "--reuid=$(id -u nobody)" "--regid=$(id -g nobody)" --clear-groups)
    fi
    trap qmv_stop_test_pg EXIT
    "${QMV_PG_RUN[@]}" "$QMV_PG_BIN/initdb" -D "$QMV_PG_DIR/data" -U postgres -A trust \
        --no-locale -E UTF8 --no-sync >"$QMV_PG_DIR/initdb.log" 2>&1 || {
        cat "$QMV_PG_DIR/initdb.log" >&2
        return 1
    }
    # Password logins for the role the tests of a wrong password make.
    printf 'local all qmv_pw scram-sha-256\nlocal all all trust\n' \
        | "${QMV_PG_RUN[@]}" tee "$QMV_PG_DIR/data/pg_hba.conf" >/dev/null
    "${QMV_PG_RUN[@]}" "$QMV_PG_BIN/pg_ctl" -D "$QMV_PG_DIR/data" -l "$QMV_PG_DIR/server.log" -w \
        -o "-c listen_addresses='' -k $QMV_PG_DIR -c fsync=off -c max_connections=100" \
        start >/dev/null || {
        cat "$QMV_PG_DIR/server.log" >&2
        return 1
    }
    export QMV_TEST_PG="postgresql:///postgres?host=$QMV_PG_DIR&user=postgres"
}
if ! qmv_start_test_pg; then
    if [[ -n "${CI:-}" ]]; then
        echo "PostgreSQL for the tests cannot be started" >&2
        exit 1
    fi
    echo "warning: no shared PostgreSQL; the line database's tests start their own" >&2
fi

cmake --preset debug
cmake --build --preset debug
# The emulated line on a real kernel runs as a stage of its own, below.
ctest --preset debug -LE vm

# The station on a real Linux kernel in QEMU (TCG, no KVM): the guest's
# kernel, busybox and QEMU are installed and the initramfs built first; the
# tests fail (not skip) in CI when QEMU cannot start.
if [[ "${QMV_SKIP_VM:-0}" != 1 ]]; then
    vm_start=$SECONDS
    bash scripts/vm-line.sh --prepare
    ctest --test-dir build/debug -L vm --output-on-failure
    echo "emulated line: $((SECONDS - vm_start)) s"
fi

if [[ "${QMV_SKIP_TSAN:-0}" != 1 ]]; then
    cmake --preset tsan
    cmake --build --preset tsan --target qmv_platform_tests qmv_log_tests qmv_records_tests qmv_reader_tests qmv_sim_tests \
        qmv_engine_tests qmv_chipprog_tests qmv_cardtests_tests qmv_io_tests qmv_app_tests qmv_e2e_tests \
        qmv_linedb_tests
    # Everything that runs threads: message threads, trace, binding, simulated line,
    # workers, the robot thread, controller, the line database's sender and leases,
    # and the whole station end to end. The
    # formatter's own tests are left to the debug run: the D-Bus and file-system
    # libraries run threads of their own that ThreadSanitizer cannot follow; so
    # are the window's, whose toolkit is not built for ThreadSanitizer, and the
    # line dashboard's HTTP library (Debian's build).
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan \
        -L 'platform|log|records|linedb|reader|sim|engine|chipprog|cardtests|io|app|e2e' \
        -E '^(DiskService|VolumeFormat|WindowLine|LineDashboard)\.'
fi
if [[ "${QMV_SKIP_ASAN:-0}" != 1 ]]; then
    # The console station as a machine without Qt builds it (the asan preset
    # leaves the window out), every test of that build under AddressSanitizer
    # (leaks included) and UndefinedBehaviorSanitizer; the first finding fails.
    cmake --preset asan
    cmake --build --preset asan
    # (The preset sets the sanitizers' options and the suppressions of system
    # libraries' findings, tests/sanitizers/asan.supp.)
    ctest --preset asan -LE 'vm|structure'
fi
if [[ "${QMV_SKIP_FUZZ:-0}" != 1 ]]; then
    # A bounded fuzzing run of the image and settings parsers from the stored
    # inputs (tests/fixtures/fuzz); a finding fails the run and is written to
    # build/fuzz/fuzz-crash-*.
    cmake --preset fuzz -DQMV_FUZZ_SECONDS="${QMV_FUZZ_SECONDS:-20}"
    cmake --build --preset fuzz --target fuzz_info_strings fuzz_image_loaders fuzz_ini_text
    ctest --preset fuzz
fi
if [[ "${QMV_SKIP_PACKAGE:-0}" != 1 ]]; then
    # The Debian package: a release build of the packaged targets, lintian, and
    # the installed station testing two simulated readers (scripts/package.sh).
    bash scripts/package.sh
fi
echo "All tests passed."
