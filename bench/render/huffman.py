#!/usr/bin/env python3
"""Bytes of the engine's previews and thumbnails against `jpegtran -optimize`
of the same files, and the time per image of two builds of render_bench.

    bench/render/huffman.py CORPUS_DIR RENDER_BENCH [RENDER_BENCH_BEFORE] [CPU]

CORPUS_DIR holds the photos (for example the repository's samples and
bench/render/make_corpus.sh's camera-like JPEGs). Each render_bench renders
every photo into a folder of its own ("render_bench time"); the previews and
thumbnails written are rewritten losslessly by `jpegtran -optimize -copy none`
(libjpeg-turbo-progs), which keeps their pixels and finds the smallest
Huffman tables. Prints the bytes of each and their ratio, and, with a second
binary, the CPU time per image of both and their ratio (the fastest of five
rounds in which the two take turns). Pinned to CPU (0 by default) so the two
builds are measured alike.
"""
import glob
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

ROUNDS = 5


def render(binary, files, out, cpu):
    """Runs render_bench over `files` into `out`; gives CPU seconds per image."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["taskset", "-c", str(cpu), binary, "time", out] + files, check=True,
                   stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return used / len(files)


def written(out):
    return sorted(p for p in glob.glob(os.path.join(out, "**", "*.jpg"), recursive=True))


def optimized_bytes(paths, work):
    total = 0
    for i, p in enumerate(paths):
        dst = os.path.join(work, f"opt-{i}.jpg")
        subprocess.run(["jpegtran", "-optimize", "-copy", "none", "-outfile", dst, p], check=True)
        total += os.path.getsize(dst)
    return total


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    corpus, after = sys.argv[1], sys.argv[2]
    before = sys.argv[3] if len(sys.argv) > 3 and not re.fullmatch(r"\d+", sys.argv[3]) else None
    cpu = int(sys.argv[-1]) if re.fullmatch(r"\d+", sys.argv[-1]) else 0
    if shutil.which("jpegtran") is None:
        print("jpegtran not found: apt-get install libjpeg-turbo-progs")
        return 2
    files = sorted(p for p in glob.glob(os.path.join(corpus, "*")) if os.path.isfile(p))
    work = tempfile.mkdtemp(prefix="huffman-")
    try:
        runs = [("this build", after)] + ([("before", before)] if before else [])
        times = {name: [] for name, _ in runs}
        outs = {}
        for name, _ in runs:
            outs[name] = os.path.join(work, name.replace(" ", "-"))
            os.makedirs(outs[name])
        # The builds take turns, ROUNDS times, so that whatever else the
        # machine does meanwhile falls on both alike; the first round also
        # reads the corpus into the page cache.
        for _ in range(ROUNDS):
            for name, binary in runs:
                times[name].append(render(binary, files, outs[name], cpu))
        for name, _ in runs:
            times[name] = min(times[name])
            paths = written(outs[name])
            ours = sum(os.path.getsize(p) for p in paths)
            best = optimized_bytes(paths, work)
            print(f"{name}: {len(files)} photos, {len(paths)} previews and thumbnails, "
                  f"{ours} bytes; jpegtran -optimize {best} bytes: {ours / best:.4f}x; "
                  f"{times[name] * 1000:.1f} ms CPU per photo")
        if before:
            print(f"time per photo, this build against before: "
                  f"{times['this build'] / times['before']:.3f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
