#!/usr/bin/env bash
# Installs what is missing, builds the station and runs the whole test suite:
# the debug build with every test, then the message threads and the trace
# again under ThreadSanitizer, then a bounded fuzzing run, then the Debian
# package (QMV_SKIP_TSAN=1, QMV_SKIP_FUZZ=1 and QMV_SKIP_PACKAGE=1 leave those
# out; QMV_FUZZ_SECONDS sets the fuzzing time).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qmv_install_deps clang libclang-rt-14-dev

cmake --preset debug
cmake --build --preset debug
ctest --preset debug

if [[ "${QMV_SKIP_TSAN:-0}" != 1 ]]; then
    cmake --preset tsan
    cmake --build --preset tsan --target qmv_platform_tests qmv_log_tests qmv_records_tests qmv_reader_tests qmv_sim_tests \
        qmv_engine_tests qmv_chipprog_tests qmv_cardtests_tests qmv_io_tests qmv_app_tests qmv_e2e_tests
    # Everything that runs threads: message threads, trace, binding, simulated line,
    # workers, the robot thread, controller and the whole station end to end. The
    # formatter's own tests are left to the debug run: the D-Bus and file-system
    # libraries run threads of their own that ThreadSanitizer cannot follow; so
    # are the window's, whose toolkit is not built for ThreadSanitizer.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan \
        -L 'platform|log|records|reader|sim|engine|chipprog|cardtests|io|app|e2e' \
        -E '^(DiskService|VolumeFormat|WindowLine)\.'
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
