#!/usr/bin/env python3
"""Side-by-side speed of preview rendering on one core.

Runs, pinned to one core, over the corpus that make_corpus.sh makes:
  ours         render_bench time: Generate per file (decode, shrink to 2048, orient,
               JPEG q85, thumbnail 640 q80), all files in one process as the engine runs
  vipsthumbnail the same preview and thumbnail, preview first and the thumbnail from
               the preview, one process per call (libvips-tools)
  vips folder  the same, one vipsthumbnail process for all previews and one for all
               thumbnails
  djpeg        a plain full decode of each file (libjpeg-turbo-progs)
and prints CPU time (user + system) and wall time per image and the ratios. CPU time
is the fair figure on a shared machine; wall time is printed beside it.

  bench/render/compare.py [CORPUS_DIR] [RENDER_BENCH] [CORE]
"""
import glob
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from compare_util import bench_memory, bench_time, measure, report, run, warm  # noqa: E402


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else "/tmp/render-corpus"
    bench = sys.argv[2] if len(sys.argv) > 2 else "build-render-bench/bench/render/render_bench"
    core = sys.argv[3] if len(sys.argv) > 3 else "0"
    files = sorted(glob.glob(os.path.join(corpus, "img_*.jpg")))
    if not files:
        sys.exit(f"no corpus in {corpus}: run bench/render/make_corpus.sh first")
    for tool in ("vipsthumbnail", "djpeg", "taskset"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing (apt-get install libvips-tools libjpeg-turbo-progs util-linux)")
    pin = ["taskset", "-c", core]
    n = len(files)
    work = tempfile.mkdtemp(prefix="render-compare-")
    try:
        warm(files)
        # One untimed round of every tool, so that none pays for a cold start.
        run(pin + ["djpeg", "-outfile", os.devnull, files[0]])
        run(pin + ["vipsthumbnail", files[0], "-s", "2048", "-o", os.path.join(work, "w.jpg[Q=85]")])
        run(pin + [bench, "time", work, files[0]])

        print(f"{n} images from {corpus}, pinned to core {core}")
        vips_cmds = []
        for f in files:
            base = os.path.splitext(os.path.basename(f))[0]
            preview = os.path.join(work, base + "_v.jpg")
            vips_cmds.append(pin + ["vipsthumbnail", f, "-s", "2048", "-o", preview + "[Q=85]"])
            vips_cmds.append(pin + ["vipsthumbnail", preview, "-s", "640",
                                    "-o", os.path.join(work, base + "_vt.jpg[Q=80]")])
        vips_cpu, vips_wall = measure("vipsthumbnail", vips_cmds, n)

        folder = os.path.join(work, "folder")
        os.mkdir(folder)
        previews = [os.path.join(folder, os.path.splitext(os.path.basename(f))[0] + ".jpg")
                    for f in files]
        folder_cmds = [
            pin + ["vipsthumbnail", *files, "-s", "2048", "-o", folder + "/%s.jpg[Q=85]"],
            pin + ["vipsthumbnail", *previews, "-s", "640", "-o", folder + "/%s_t.jpg[Q=80]"],
        ]
        measure("vips folder", folder_cmds, n)

        djpeg_cpu, djpeg_wall = measure(
            "djpeg", [pin + ["djpeg", "-outfile", os.devnull, f] for f in files], n)

        ours_cpu, ours_wall = bench_time(pin, bench, work, files)
        report("ours", ours_cpu, ours_wall)

        print(f"memory: {bench_memory(pin, bench, work, files[0])}")
        print(f"images/s against vipsthumbnail: {vips_cpu / ours_cpu:.2f}x by CPU time, "
              f"{vips_wall / ours_wall:.2f}x by wall time (goal: at least 2x)")
        print(f"time against a djpeg full decode: {ours_cpu / djpeg_cpu:.2f}x by CPU time, "
              f"{ours_wall / djpeg_wall:.2f}x by wall time (goal: within 2x)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
