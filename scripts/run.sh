#!/usr/bin/env bash
# Installs what is missing, builds, and starts Obscurion on a sample tree of
# DICOM files (several patients, nested folders, one file that is not
# DICOM), generated once into sample/in.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the desktop program opens,
# working in sample/ (its config.dat and Obscurion.log are written there):
# pick sample/in as input and sample/out as output and press
# "Start to anonymize". Without a display, the command-line program
# anonymizes sample/in into sample/out and shows the log.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
if [ ! -d sample/in ]; then
    ./build/bench/obscurion-corpus sample sample/in
fi
mkdir -p sample/out
cd sample

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "Starting the desktop program in $(pwd):"
    echo "  input folder:  $(pwd)/in"
    echo "  output folder: $(pwd)/out"
    exec ../build/src/app/obscurion
fi

echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): running the command-line program."
echo "To open the window instead, run ./scripts/run.sh from a desktop session"
echo "(or start build/src/app/obscurion there)."
echo
rm -rf out
mkdir -p out
status=0
../build/src/app/obscurion-cli --log --verbose in out || status=$?
echo
echo "== sample/out =="
ls out
echo
echo "== sample/Obscurion.log (last lines) =="
tail -n 20 Obscurion.log
exit "$status"
