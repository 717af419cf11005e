#!/usr/bin/env bash
# Renders the program's icons from their SVG sources (needs rsvg-convert,
# Debian package librsvg2-bin). The PNGs are committed; run this after
# changing an SVG.
set -euo pipefail
cd "$(dirname "$0")/icons"
for name in cross wrench folder; do
    rsvg-convert -w 16 -h 16 "$name.svg" -o "$name.png"
    rsvg-convert -w 32 -h 32 "$name.svg" -o "$name@2x.png"
done
rsvg-convert -w 64 -h 64 obscurion.svg -o obscurion.png
