#!/usr/bin/env bash
# Renders the application icon, in every hicolor size, from the brand logo: the emblem on
# a dark rounded square, so it reads on light and dark panels alike. The PNGs are committed;
# run this again only when the logo changes. Needs rsvg-convert (librsvg2-bin) and
# ImageMagick's convert.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
logo="$here/../frontend/static/logo.svg"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The logo's canvas is 1000 x 666 with the emblem in its middle; cut the square around the
# emblem (and its glow) once, at a size larger than any icon.
rsvg-convert -w 2000 "$logo" -o "$tmp/logo.png"
convert "$tmp/logo.png" -background none -gravity northwest -extent 2000x1400 \
  -crop 1320x1320+340+20 +repage "$tmp/emblem.png"

for size in 16 24 32 48 64 128 256; do
  out="$here/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$out"
  # Small icons give the emblem more of the square, so it stays recognisable.
  if ((size <= 24)); then inner=$((size * 100 / 100)); else inner=$((size * 90 / 100)); fi
  radius=$((size / 5))
  convert -size "${size}x${size}" xc:none -fill '#050302' \
    -draw "roundrectangle 0,0,$((size - 1)),$((size - 1)),$radius,$radius" \
    \( "$tmp/emblem.png" -filter Lanczos -resize "${inner}x${inner}" \) -gravity center -composite \
    -depth 8 -define png:color-type=6 "$out/com.onyxveil.Player.png"
done
echo "icons written to $here/icons/hicolor"
