#!/usr/bin/env bash
# Installs what is missing, builds, and starts Obscurion on a sample tree of
# DICOM files (several patients, nested folders, one file that is not
# DICOM), generated once into sample/in.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the desktop program opens,
# working in sample/ (its config.dat and Obscurion.log are written there):
# type in as input and out as output (or pick them) and press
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
../build/src/app/obscurion-cli in out || status=$?
echo
echo "== sample/out =="
ls out
echo
echo "== sample/Obscurion.log (last lines) =="
tail -n 5 Obscurion.log
# The sample holds one file that is not DICOM, on purpose: the program
# exits with 1 for it, as it does for any failed file. That one failure is
# the sample's, not a broken set-up.
if [ "$status" -eq 1 ] && tail -n 1 Obscurion.log | grep -q " 9 of 10 Files anonymized.$"; then
    echo
    echo "notes.txt is not DICOM: it is the sample's one file that fails, as it should."
    echo "Every DICOM file was anonymized; the DICOM basic profile is off (see --basic-profile)."
    status=0
fi
exit "$status"
