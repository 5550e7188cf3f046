#!/bin/sh
# Makes the rendering benchmark's corpus: camera-like 6000x4000 JPEGs at
# quality 92 with fine grain (4:2:2 chroma, as cameras write); every second
# one carries EXIF Orientation 6, as a camera held upright writes it (shown
# as a 4000x6000 portrait). Seeds are fixed, so every
# run makes the same pictures. Existing files are kept.
#
#   bench/render/make_corpus.sh [DIR] [COUNT]     (default /tmp/render-corpus, 20)
#
# Needs ImageMagick (convert) and ExifTool.
set -eu
dir=${1:-/tmp/render-corpus}
count=${2:-20}
mkdir -p "$dir"
i=1
while [ "$i" -le "$count" ]; do
  name=$(printf 'img_%02d.jpg' "$i")
  out="$dir/$name"
  if [ ! -s "$out" ]; then
    # A plasma field is the scene; scaling it up smooths it like optics
    # do, and Gaussian noise adds sensor grain on top.
    convert -seed "$i" -size 3000x2000 plasma:fractal -resize '6000x4000!' \
      -seed "$i" -attenuate 0.6 +noise Gaussian \
      -sampling-factor 2x1 -quality 92 "$out.tmp.jpg"
    day=$(printf '%02d' $(( (i % 28) + 1 )))
    orientation=1
    if [ $((i % 2)) -eq 0 ]; then orientation=6; fi
    exiftool -q -overwrite_original -n -Make=Bench -Model=Corpus "-Orientation=$orientation" \
      "-DateTimeOriginal=2024:05:$day 10:00:00" "$out.tmp.jpg"
    mv "$out.tmp.jpg" "$out"
    echo "$out"
  fi
  i=$((i + 1))
done
