#!/usr/bin/env bash
# Renders the application icon, in every hicolor size, from the brand logo: the emblem on
# a dark rounded square, so it reads on light and dark panels alike. Also the Windows icon
# (windows/OnyxPlayer.ico): six sizes, each a PNG of 8-bit RGB on the dark square. The
# files are committed; run this again only when the logo changes. Needs rsvg-convert
# (librsvg2-bin) and ImageMagick's convert.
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

# Windows: no transparency, so the emblem sits on the full dark square.
win="$here/windows/icons"
mkdir -p "$win"
sizes=(256 128 64 48 32 16)
for size in "${sizes[@]}"; do
  if ((size <= 24)); then inner=$size; else inner=$((size * 90 / 100)); fi
  convert -size "${size}x${size}" xc:'#050302' \
    \( "$tmp/emblem.png" -filter Lanczos -resize "${inner}x${inner}" \) -gravity center -composite \
    -background '#050302' -alpha remove -alpha off -depth 8 -define png:color-type=2 -define png:exclude-chunk=date,time \
    "$win/onyxplayer-$size.png"
done

# The .ico: a directory of six entries (each declared 32 bits per pixel), then the PNGs.
perl -e '
  my @files = @ARGV;
  my @data = map { local $/; open(my $f, "<:raw", $_) or die "$_: $!"; scalar <$f> } @files;
  my $out = pack("vvv", 0, 1, scalar @files);
  my $offset = 6 + 16 * @files;
  for my $i (0 .. $#files) {
    my ($size) = $files[$i] =~ /-(\d+)\.png$/;
    my $dim = $size == 256 ? 0 : $size;
    $out .= pack("CCCCvvVV", $dim, $dim, 0, 0, 1, 32, length $data[$i], $offset);
    $offset += length $data[$i];
  }
  binmode STDOUT;
  print $out, @data;
' $(for s in "${sizes[@]}"; do echo "$win/onyxplayer-$s.png"; done) >"$here/windows/OnyxPlayer.ico"
echo "icons written to $here/icons/hicolor and $here/windows"
