#!/usr/bin/env python3
"""First walk of a large root: does its time grow with the files alone, whatever
their sizes? Files of one size (different content, as the raw files of one
camera are) against files of varied sizes, and hard links of one file (of a few
files of the same bytes past the file system's cap on links per file).

For each layout and count, fills a folder with small real JPEGs, starts the
engine without a service (previews only, so rows gain fingerprints while the
walk goes on, as in a first sync), watches the folder and times from the watch
command to "scan.complete". Prints each time, the growth from one count to the
next (goal: 4x files within 4.6x time) and equal sizes against varied ones
(goal: within 1.3x).

  bench/engine/walk_scaling.py [ENGINE] [COUNTS] [REPEATS] [LAYOUTS]
    defaults: build-rel/sync-engine, 10000,40000,160000, 1,
              varied-sizes,one-size,hard-links

Each walk also prints the time per file in its last tenth against its second
tenth (the first holds the start): a cost that grows with the rows already
recorded shows there within one walk, whatever the machine does between walks.

With REPEATS above one, each folder is walked that many times (a fresh data
directory each time) and the ratios use the fastest walk, which is the one
least disturbed by the rest of the machine; the median is printed beside it.
"""
import os
import statistics
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from compare_util import start_configured_engine  # noqa: E402

LAYOUTS = ("varied sizes", "one size", "hard links")
LINKS_PER_FILE = 50000
SAMPLE = os.path.join(HERE, "..", "..", "testdata", "images", "camera-samples", "Apple.jpg")


def jpeg_with_comment(base, text):
    """`base` with a comment segment holding `text` right after its start marker."""
    payload = text.encode()
    segment = b"\xff\xfe" + (len(payload) + 2).to_bytes(2, "big") + payload
    return base[:2] + segment + base[2:]


def fill(folder, layout, count):
    os.makedirs(folder)
    base = open(SAMPLE, "rb").read()
    for i in range(count):
        sub = os.path.join(folder, f"d{i // 1000:04d}")
        if i % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, f"IMG_{i:06d}.JPG")
        if layout == "hard links":
            # A file system caps the links of one file (65,000 on ext4): a
            # fresh file of the same bytes every LINKS_PER_FILE links.
            if i % LINKS_PER_FILE == 0:
                first = os.path.join(folder, f"IMG_first_{i // LINKS_PER_FILE}.JPG")
                with open(first, "wb") as f:
                    f.write(jpeg_with_comment(base, "one"))
            os.link(first, path)
            continue
        # Equal sizes: the same length of comment, its text differing.
        pad = 0 if layout == "one size" else i % 997
        with open(path, "wb") as f:
            f.write(jpeg_with_comment(base, f"{i:012d}" + "x" * pad))
    # Settled long ago: no stability wait applies.
    old = time.time() - 3600
    for dirpath, _, names in os.walk(folder):
        for n in names:
            os.utime(os.path.join(dirpath, n), (old, old))


def first_walk(engine, folder, count):
    data = tempfile.mkdtemp(prefix="walk-scaling-data-")
    proc, send = start_configured_engine(engine, data)
    try:
        start = time.monotonic()
        send({"type": "watch", "id": "w", "data": {"path": folder, "albumId": "a",
                                                   "folderId": "f"}})
        # When each tenth of the files had been discovered.
        tenths, found = [start], 0
        for line in proc.stdout:
            if '"file.discovered"' in line:
                found += 1
                if found * 10 >= count * len(tenths):
                    tenths.append(time.monotonic())
            elif '"scan.complete"' in line:
                end = time.monotonic()
                late = (tenths[-1] - tenths[-2]) / (tenths[2] - tenths[1]) if len(tenths) == 11 else 0
                return end - start, late
        sys.exit("engine ended before scan.complete")
    finally:
        proc.stdin.close()
        proc.wait()
        shutil.rmtree(data, ignore_errors=True)


def layouts_named(arg, known):
    """The layouts named in `arg` ("varied-sizes,one-size"), each one of `known`."""
    layouts = tuple(name.replace("-", " ") for name in arg.split(","))
    unknown = set(layouts) - set(known)
    if unknown:
        sys.exit(f"unknown layouts: {', '.join(sorted(unknown))}")
    return layouts


def main():
    engine = sys.argv[1] if len(sys.argv) > 1 else "build-rel/sync-engine"
    counts = [int(c) for c in (sys.argv[2] if len(sys.argv) > 2 else "10000,40000,160000").split(",")]
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    layouts = LAYOUTS
    if len(sys.argv) > 4:
        layouts = layouts_named(sys.argv[4], LAYOUTS)
    work = tempfile.mkdtemp(prefix="walk-scaling-")
    times = {}
    try:
        runs = [(layout, n) for n in counts for layout in layouts]
        for layout, n in runs:
            folder = os.path.join(work, f"{layout.replace(' ', '-')}-{n}")
            fill(folder, layout, n)
            results = [first_walk(engine, folder, n) for _ in range(repeats)]
            walks = [seconds for seconds, _ in results]
            seconds = min(walks)
            late = " ".join(f"{tenth:.2f}" for _, tenth in results)
            times[(layout, n)] = seconds
            spread = "" if repeats == 1 else (
                f"  median {statistics.median(walks):8.2f} s  all "
                + " ".join(f"{w:.2f}" for w in walks))
            print(f"{layout:<13} {n:>7} files  {seconds:8.2f} s  {n / seconds:8.0f} files/s{spread}"
                  f"  last/second tenth {late}", flush=True)
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for layout in layouts:
        for a, b in zip(counts, counts[1:]):
            growth = times[(layout, b)] / times[(layout, a)]
            print(f"{layout:<13} {a}->{b}: {b / a:.0f}x files, {growth:.2f}x time (goal <= 4.6x for 4x)")
    if "varied sizes" not in layouts:
        return
    for layout in ("one size", "hard links"):
        if layout not in layouts:
            continue
        for n in counts:
            ratio = times[(layout, n)] / times[("varied sizes", n)]
            print(f"{layout} / varied sizes at {n}: {ratio:.2f} (goal <= 1.3)")


if __name__ == "__main__":
    main()
