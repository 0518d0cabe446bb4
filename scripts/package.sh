#!/usr/bin/env bash
# Builds the Debian packages (qmv, the console station; qmv-window, its window)
# from a release build of the packaged targets only, checks them with lintian
# (no error allowed), checks that qmv needs no window toolkit, unpacks both
# into a temporary root
# with dpkg -x, validates its desktop entry and AppStream metadata with
# appstreamcli and tests two simulated readers with the installed programs:
# both must pass. Called by scripts/test.sh (QMV_SKIP_PACKAGE=1 leaves it out);
# QMV_PACKAGE_BUILD names the build directory (default build/package-release).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qmv_install_deps lintian appstream

build="${QMV_PACKAGE_BUILD:-build/package-release}"
# Tests and benchmarks stay out: the package target then builds only what goes
# into the package.
cmake --preset release -B "$build" -DQMV_BUILD_TESTS=OFF -DQMV_BUILD_BENCH=OFF >/dev/null
rm -f "$build"/qmv_*.deb "$build"/qmv-window_*.deb
cmake --build "$build" --target package
deb=$(ls "$build"/qmv_*.deb)
window_deb=$(ls "$build"/qmv-window_*.deb)
for d in "$deb" "$window_deb"; do
    echo "Package: $d"
    dpkg-deb --info "$d"
    # lintian as the Debian archive runs it; warnings are shown, errors fail.
    lintian --fail-on error --no-tag-display-limit "$d"
done

# The console station needs no window toolkit; the window needs the station
# of its own version.
if dpkg-deb -f "$deb" Depends | grep -qi 'qt6\|libqt'; then
    echo "package: qmv depends on the window toolkit: $(dpkg-deb -f "$deb" Depends)" >&2
    exit 1
fi
if ! dpkg-deb -f "$window_deb" Depends | grep -q "qmv (= $(dpkg-deb -f "$deb" Version))"; then
    echo "package: qmv-window does not depend on qmv of its version: $(dpkg-deb -f "$window_deb" Depends)" >&2
    exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/qmv-package-XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root/fs"
dpkg -x "$window_deb" "$root/fs"
for f in usr/bin/qmv usr/bin/qmv-sim usr/bin/qmv-station usr/lib/qmv/qmv usr/lib/qmv/qmv-sim \
         usr/lib/qmv/qmv-window usr/share/doc/qmv-window/copyright \
         usr/lib/qmv/sim/libZuCRLib.so usr/lib/qmv/BMP/PASS.BMP usr/lib/qmv/doc/index.html \
         usr/lib/qmv/doc/real-line.html usr/share/applications/com.example.qmv.desktop \
         usr/share/metainfo/com.example.qmv.metainfo.xml usr/share/metainfo/com.example.qmv.console.metainfo.xml usr/share/icons/hicolor/scalable/apps/qmv.svg \
         lib/udev/rules.d/60-qmv.rules usr/share/doc/qmv/copyright; do
    if [[ ! -e "$root/fs/$f" ]]; then
        echo "package: /$f is missing" >&2
        exit 1
    fi
done
# The AppStream metadata as software centres read it, with the desktop entry
# it launches (offline: nothing is fetched), and its latest release is the
# package's version.
appstreamcli validate --no-net packaging/com.example.qmv.metainfo.xml
appstreamcli validate --no-net packaging/com.example.qmv.console.metainfo.xml
appstreamcli validate-tree --no-net "$root/fs"
version=$(dpkg-deb -f "$deb" Version)
for metainfo in com.example.qmv.metainfo.xml com.example.qmv.console.metainfo.xml; do
    release=$(grep -o -m1 '<release version="[^"]*"' "$root/fs/usr/share/metainfo/$metainfo" |
        cut -d'"' -f2)
    if [[ "$release" != "$version" ]]; then
        echo "package: the latest release of $metainfo is '$release', the package is $version" >&2
        exit 1
    fi
done

# The maker's library is the line's own: the package never brings one.
if [[ -e "$root/fs/usr/lib/qmv/libZuCRLib.so" ]]; then
    echo "package: /usr/lib/qmv/libZuCRLib.so must not be in the package" >&2
    exit 1
fi

# Two readers on a simulated line, tested by the installed station (through
# its link in /usr/bin) in Normal mode with two positions and the good
# operator.
bin="$root/fs/usr/bin"
world="$root/world"
station="$root/station"
mkdir -p "$station"
"$bin/qmv-sim" init "$world" --hubs 1 --ports 4 >/dev/null
printf '[QMV Config]\r\nDetect Mode=1\r\nView Num=2\r\n[QMV Log]\r\nLogCategory=2\r\n' \
    >"$station/config.ini"
set +e
"$bin/qmv" --headless --station-dir "$station" --sim-world "$world" --auto-operator good \
    --max-readers 2 --time-scale 20 >"$root/out.txt" 2>"$root/err.txt"
status=$?
set -e
cat "$root/out.txt"
fail() {
    echo "package: $*" >&2
    cat "$root/err.txt" >&2
    exit 1
}
((status == 0)) || fail "the installed station ended with status $status"
passes=$(grep -c -- '--- Test Pass. ---' "$root/out.txt" || true)
((passes == 2)) || fail "$passes readers passed, not 2"
grep -q -- '--- PASS:0002 --- FAIL:0000 ---' "$root/out.txt" || fail "the summary is not PASS 2, FAIL 0"
# The simulated library came from the installed sim/ folder (the trace is
# UTF-16; its ASCII bytes are enough here).
trace=$(ls "$station"/qmv_*.log)
tr -d '\000' <"$trace" | grep -q "reader library loaded: $root/fs/usr/lib/qmv/sim/libZuCRLib.so" ||
    fail "the trace does not name the installed simulated library"

# Without --station-dir the station directory is the program's own, which the
# operator may not write: the start fails with status 2 and says why.
chmod 755 "$root"
as_operator=()
if [[ $(id -u) -eq 0 ]]; then
    as_operator=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
    chmod a-w "$root/fs/usr/lib/qmv"
fi
set +e
"${as_operator[@]}" "$bin/qmv" --headless >"$root/out.txt" 2>"$root/err.txt"
status=$?
set -e
chmod u+w "$root/fs/usr/lib/qmv"
((status == 2)) || fail "a start on the program's own directory ended with status $status, not 2"
grep -qF "qmv: cannot open $root/fs/usr/lib/qmv/qmv.lock: Permission denied" "$root/err.txt" ||
    fail "a start on the program's own directory does not say why it failed"

# The desktop entry's launcher makes the operator's station directory.
HOME="$root/home" XDG_DATA_HOME="" "$bin/qmv-station" -s >/dev/null
[[ -f "$root/home/.local/share/qmv/station/config.ini" ]] ||
    fail "qmv-station made no station directory under the data folder"
echo "package: installed station tested two simulated readers: both PASS"
