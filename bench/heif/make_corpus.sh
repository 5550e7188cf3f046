#!/bin/sh
# Makes the HEIC benchmark's corpus: 12-megapixel files laid out as a phone
# writes them: 4032x3024 pixels as the sensor saw them, in 8 x 6 tiles of
# 512x512 (the last row cropped), a 270-degree "irot" and EXIF Orientation 6
# (so each shows as a 3024x4032 portrait), with a capture date. The scene is
# testdata/images/exif-orientation/Portrait_1.jpg (MIT licence) enlarged and
# laid on its side as the sensor sees it, with Gaussian grain from a seed
# per file so that the coder has sensor-like detail to keep. Existing files
# are kept.
#
#   bench/heif/make_corpus.sh [DIR] [COUNT]     (default /tmp/heif-corpus, 5)
#
# Needs ImageMagick (convert), heif-enc (libheif-examples), ExifTool, python3.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-/tmp/heif-corpus}
count=${2:-5}
mkdir -p "$dir"
src="$root/testdata/images/exif-orientation/Portrait_1.jpg"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
i=1
while [ "$i" -le "$count" ]; do
  out=$(printf '%s/img_%02d.heic' "$dir" "$i")
  if [ ! -s "$out" ]; then
    convert "$src" -strip -resize '3024x4032^' -gravity center -extent 3024x4032 -rotate -90 \
      -seed "$i" -attenuate 0.5 +noise Gaussian +gravity -background black -extent 4096x3072 \
      -crop 512x512 +repage "$work/tile_%02d.png"
    for t in "$work"/tile_*.png; do
      heif-enc -q 60 -o "${t%.png}.heic" "$t" >/dev/null
    done
    python3 "$root/testdata/images/heif/heifbox.py" grid "$work/grid.heic" 4032 3024 8 6 \
      "$work"/tile_*.heic
    python3 "$root/testdata/images/heif/heifbox.py" rotate "$work/grid.heic" "$out.tmp" 270
    exiftool -q -overwrite_original -n -Orientation=6 \
      "-DateTimeOriginal=2024:05:$(printf '%02d' "$i") 10:00:00" "$out.tmp"
    mv "$out.tmp" "$out"
    rm -f "$work"/tile_*
    echo "$out"
  fi
  i=$((i + 1))
done
