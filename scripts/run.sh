#!/usr/bin/env bash
# Installs what is missing, builds, and shows a real run: a small sample tree
# of DICOM files (several patients, nested folders, one file that is not
# DICOM) is generated once into sample/in and anonymized into sample/out.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
if [ ! -d sample/in ]; then
    ./build/bench/obscurion-corpus sample sample/in
fi
rm -rf sample/out
mkdir -p sample/out
cd sample
status=0
../build/src/app/obscurion-cli --log --verbose in out || status=$?
echo
echo "== sample/out =="
ls out
echo
echo "== sample/Obscurion.log (last lines) =="
tail -n 20 Obscurion.log
exit "$status"
