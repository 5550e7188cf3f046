#!/bin/sh
# Makes the HEIF and AVIF fixtures in this folder from the photos in
# ../exif-orientation (MIT licence, see ../exif-orientation/LICENSE).
# Needs ImageMagick (convert), heif-enc (libheif-examples), ExifTool and
# python3. Encoders are not bit-exact across versions, so the tests compare
# decoded pictures with their sources loosely, never byte for byte.
#
#   testdata/images/heif/make.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../exif-orientation"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
box() { python3 "$here/heifbox.py" "$@"; }

# phone.heic: as a phone writes a photo taken upright: the sensor's
# landscape pixels (360x540 as stored: the picture lies on its side) in a
# grid of 128x128 tiles (3 x 5, the last column and row cropped), a
# 270-degree "irot" (90 degrees clockwise) to show it upright, and an EXIF
# block whose Orientation (6) says the same, with the time it was taken.
convert "$src/Landscape_6.jpg" -strip -resize '360x540!' "$work/stored.png"
convert "$work/stored.png" -background black -extent 384x640 -crop 128x128 +repage \
  "$work/tile_%02d.png"
for t in "$work"/tile_*.png; do
  heif-enc -q 45 -o "${t%.png}.heic" "$t" >/dev/null
done
box grid "$work/grid.heic" 360 540 3 5 "$work"/tile_*.heic
box rotate "$work/grid.heic" "$here/phone.heic" 270
exiftool -q -overwrite_original -n -Orientation=6 -Make=Phone -Model=Fixture \
  '-DateTimeOriginal=2023:07:14 09:30:05' "$here/phone.heic"

# exif-only.heic: the same stored pixels, one coded image, EXIF Orientation
# 6 and no item transformation.
convert "$src/Landscape_6.jpg" -resize '240x360!' -quality 95 "$work/exif-only.jpg"
heif-enc -q 50 -o "$here/exif-only.heic" "$work/exif-only.jpg" >/dev/null

# irot-only.heic: stored pixels that need a quarter turn anticlockwise
# (those of Landscape_8) with a 90-degree "irot" and no EXIF at all.
convert "$src/Landscape_8.jpg" -strip -resize '240x360!' "$work/irot-only.png"
heif-enc -q 50 -o "$work/irot-only.heic" "$work/irot-only.png" >/dev/null
box rotate "$work/irot-only.heic" "$here/irot-only.heic" 90

# ten-bit.avif and twelve-bit.heic: AV1 at 10 bits per sample (4:2:2: the
# AV1 encoder here fails at 10 bits with 4:2:0) and HEVC at 12 bits, both
# from one 16-bit PNG.
convert "$src/Portrait_1.jpg" -strip -resize '240x360!' -depth 16 "PNG48:$work/deep.png"
heif-enc -A -b 10 -q 55 -p chroma=422 -o "$here/ten-bit.avif" "$work/deep.png" >/dev/null
heif-enc -b 12 -q 50 -o "$here/twelve-bit.heic" "$work/deep.png" >/dev/null

# alpha.avif: 240x160 with an alpha channel: the left third opaque, the
# middle third half transparent (alpha 128), the right third clear.
convert "$src/Landscape_1.jpg" -strip -resize '240x160!' \
  \( -size 80x160 xc:white -size 80x160 'xc:gray(50.2%)' -size 80x160 xc:black +append \) \
  -alpha off -compose CopyOpacity -composite "PNG32:$work/alpha.png"
heif-enc -A -q 60 -o "$here/alpha.avif" "$work/alpha.png" >/dev/null

ls -l "$here"/*.heic "$here"/*.avif
