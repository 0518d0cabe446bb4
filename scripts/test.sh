#!/usr/bin/env bash
# Installs what is missing, builds the station and runs the whole test suite:
# the debug build with every test, then the message threads and the trace
# again under ThreadSanitizer (set QMV_SKIP_TSAN=1 to leave that out).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qmv_install_deps

cmake --preset debug
cmake --build --preset debug
ctest --preset debug

if [[ "${QMV_SKIP_TSAN:-0}" != 1 ]]; then
    cmake --preset tsan
    cmake --build --preset tsan --target qmv_platform_tests qmv_log_tests
    # The threads and the trace are what ThreadSanitizer checks.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -L 'platform|log'
fi
echo "All tests passed."
