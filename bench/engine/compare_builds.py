#!/usr/bin/env python3
"""First sync of a folder of camera photos by two builds of the engine, side
by side: what a change costs per photo.

Runs each engine in turn (A, B, A, B, ...) on the same corpus, configured
without a service (previews only), from the watch command to the last
"preview.generated", and prints for each the best and median time per photo
and the CPU time per photo, then B against A. Alternating keeps a machine
that speeds up or slows down during the run from favouring either build.

  bench/engine/compare_builds.py ENGINE_A ENGINE_B [CORPUS_DIR] [ROUNDS] [WORKERS]
    defaults: /tmp/render-corpus, 5 rounds, 1 worker

Make the corpus first with bench/render/make_corpus.sh (camera-like 6000x4000
JPEGs). Use plain (not sanitized) builds.
"""
import glob
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from compare_util import warm  # noqa: E402
from parallel_previews import engine_run  # noqa: E402


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    engines = {"A": sys.argv[1], "B": sys.argv[2]}
    corpus = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else "/tmp/render-corpus")
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    workers = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    files = sorted(glob.glob(os.path.join(corpus, "*.jpg")))
    if not files:
        sys.exit(f"no JPEGs in {corpus}: run bench/render/make_corpus.sh {corpus} first")
    n = len(files)
    warm(files)
    per_photo = {k: [] for k in engines}
    cpu = {k: [] for k in engines}
    for _ in range(rounds):
        for key, engine in engines.items():
            elapsed, used, _rss = engine_run(engine, corpus, workers, n)
            per_photo[key].append(elapsed * 1000 / n)
            cpu[key].append(used * 1000 / n)
    print(f"{n} images from {corpus}, {workers} worker(s), {rounds} rounds each")
    for key, engine in engines.items():
        print(f"{key} {engine}: best {min(per_photo[key]):6.1f} ms/photo, median "
              f"{statistics.median(per_photo[key]):6.1f} ms/photo, cpu median "
              f"{statistics.median(cpu[key]):6.1f} ms/photo")
    ratio = statistics.median(per_photo["B"]) / statistics.median(per_photo["A"])
    cpu_ratio = statistics.median(cpu["B"]) / statistics.median(cpu["A"])
    print(f"B against A: time per photo {ratio:.3f}x, cpu per photo {cpu_ratio:.3f}x")


if __name__ == "__main__":
    main()
