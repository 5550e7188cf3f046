#!/usr/bin/env python3
"""Side-by-side speed of HEIC previews.

Over the corpus that make_corpus.sh makes (12-megapixel phone-style HEICs):
  ours           render_bench time: Generate per file (decode, shrink to 2048, orient,
                 JPEG q85, thumbnail 640 q80), all files in one process as the engine runs
  heif-convert   libheif's own tool converting each file to a JPEG (q85), one process each:
                 the full decode and a full-size encode, no preview yet
  convert + ours heif-convert, then our JPEG path (Generate) on its output: what previews
                 of HEIC would cost if the engine shelled out to the converter
  vipsthumbnail  the same preview and thumbnail, preview first and the thumbnail from the
                 preview, one process per call (libvips-tools, when it reads HEIC)
then one job's peak memory. CPU time (user + system) is the fair figure on a shared
machine; wall time is printed beside it. With CORE every process is pinned to that core
(libheif then decodes the tiles one after another); with "-" nothing is pinned.

  bench/heif/compare.py [CORPUS_DIR] [RENDER_BENCH] [CORE]
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from compare_util import bench_memory, bench_time, measure, report, run, warm  # noqa: E402


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else "/tmp/heif-corpus"
    bench = sys.argv[2] if len(sys.argv) > 2 else "build-render-bench/bench/render/render_bench"
    core = sys.argv[3] if len(sys.argv) > 3 else "0"
    files = sorted(glob.glob(os.path.join(corpus, "img_*.heic")))
    if not files:
        sys.exit(f"no corpus in {corpus}: run bench/heif/make_corpus.sh first")
    if shutil.which("heif-convert") is None:
        sys.exit("heif-convert is missing (apt-get install libheif-examples)")
    pin = [] if core == "-" else ["taskset", "-c", core]
    vips = shutil.which("vipsthumbnail") is not None
    n = len(files)
    work = tempfile.mkdtemp(prefix="heif-compare-")
    try:
        warm(files)
        # One untimed round of every tool, so that none pays for a cold start.
        run(pin + ["heif-convert", "-q", "85", files[0], os.path.join(work, "w.jpg")])
        run(pin + [bench, "time", work, files[0]])
        if vips:
            try:
                run(pin + ["vipsthumbnail", files[0], "-s", "2048",
                           "-o", os.path.join(work, "w_v.jpg[Q=85]")])
            except subprocess.CalledProcessError:
                vips = False  # this libvips does not read HEIC

        where = "unpinned" if core == "-" else f"pinned to core {core}"
        print(f"{n} images from {corpus}, {where}")
        ours_cpu, ours_wall = bench_time(pin, bench, work, files)
        report("ours", ours_cpu, ours_wall)

        jpegs = [os.path.join(work, os.path.splitext(os.path.basename(f))[0] + ".jpg")
                 for f in files]
        conv_cpu, conv_wall = measure(
            "heif-convert",
            [pin + ["heif-convert", "--quiet", "-q", "85", f, j] for f, j in zip(files, jpegs)], n)
        jpeg_cpu, jpeg_wall = bench_time(pin, bench, work, jpegs)
        report("convert + ours", conv_cpu + jpeg_cpu, conv_wall + jpeg_wall)

        if vips:
            cmds = []
            for f in files:
                base = os.path.splitext(os.path.basename(f))[0]
                preview = os.path.join(work, base + "_v.jpg")
                cmds.append(pin + ["vipsthumbnail", f, "-s", "2048", "-o", preview + "[Q=85]"])
                cmds.append(pin + ["vipsthumbnail", preview, "-s", "640",
                                   "-o", os.path.join(work, base + "_vt.jpg[Q=80]")])
            measure("vipsthumbnail", cmds, n)
        else:
            print("vipsthumbnail   not run: missing, or its libvips does not read HEIC")

        print(f"memory: {bench_memory(pin, bench, work, files[0])}")
        print(f"time against heif-convert alone: {ours_cpu / conv_cpu:.2f}x by CPU time, "
              f"{ours_wall / conv_wall:.2f}x by wall time (goal: at most 1x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
