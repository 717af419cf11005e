#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and
# benchmarking Obscurion needs. Safe to run again: it installs only what is
# missing, and asks apt for nothing when everything is there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libdcmtk-dev dcmtk          # DICOM library; dcmodify for the benchmark, storescu and echoscu for the gateway tests
    libgdcm-tools               # gdcmanon, the benchmark's other comparison tool
    openssl                     # the certificate of gdcmanon -e in the benchmark
    libcli11-dev                # command-line parsing
    libjemalloc-dev             # the programs' allocator
    libssl-dev                  # HMAC-SHA-256 for the de-identification profile's new UIDs
    libtesseract-dev libleptonica-dev tesseract-ocr-eng  # text burned into the pixels
    libjpeg62-turbo-dev         # lossy JPEG blanked block by block, without recompression
    libopenjp2-7-dev            # JPEG 2000 decoded and encoded again
    qt6-base-dev                # the desktop program's dialogs
    qt6-qpa-plugins             # its window-system plugins (X11, Wayland, offscreen)
    fonts-dejavu-core           # a font for its texts on a bare system
    libgtest-dev googletest     # tests
    orthanc                     # the network tests' destination and PACS
    time                        # /usr/bin/time -v for the benchmark's memory figures
    clang libclang-rt-14-dev    # the fuzz harnesses: clang with libFuzzer and its sanitizers
    llvm                        # llvm-symbolizer, for readable sanitizer reports
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages are installed"
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
