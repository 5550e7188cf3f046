#!/usr/bin/env python3
"""First sync of a folder of camera photos: the built engine's preview workers
against vipsthumbnail run two at a time.

For each worker count asked for, starts build/sync-engine with
SYNC_ENGINE_PREVIEW_WORKERS set, configures it without a service (previews
only), watches the corpus folder and times from the watch command to the last
"preview.generated". Prints previews per second, the engine's CPU time and its
peak resident memory (the process's own, from wait4). Then renders the same
two outputs per file with vipsthumbnail (preview at 2048 px, q85, then the
640 px thumbnail from the preview, q80), two files at a time with one libvips
thread each, and prints its rate beside the engine's.

  bench/engine/parallel_previews.py [CORPUS_DIR] [ENGINE] [WORKERS,...]
    defaults: /tmp/render-corpus, build/sync-engine, 1,2,8

Make the corpus first with bench/render/make_corpus.sh CORPUS_DIR 40 (camera-like
6000x4000 JPEGs, every second one turned by its EXIF orientation).
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from compare_util import children_cpu, run, start_configured_engine, warm  # noqa: E402


def engine_run(engine, corpus, workers, count):
    """One engine from start to its last preview: (seconds, cpu seconds, peak RSS MiB)."""
    data = tempfile.mkdtemp(prefix="parallel-previews-")
    env = dict(os.environ, SYNC_ENGINE_PREVIEW_WORKERS=str(workers))
    proc, send = start_configured_engine(engine, data, env)
    try:
        start = time.monotonic()
        send({"type": "watch", "id": "w", "data": {"path": corpus, "albumId": "a",
                                                   "folderId": "f"}})
        done = 0
        for line in proc.stdout:
            event = json.loads(line)
            if event["type"] in ("preview.failed", "unsupported_format"):
                sys.exit(f"engine: {line.strip()}")
            if event["type"] == "preview.generated":
                done += 1
                if done == count:
                    break
        elapsed = time.monotonic() - start
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit(f"engine exited with {proc.returncode}")
        return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024
    finally:
        if proc.returncode is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(data, ignore_errors=True)


def vips_run(files, work, at_once):
    """Preview and thumbnail of every file, `at_once` files at a time: (seconds, cpu seconds)."""
    env = dict(os.environ, VIPS_CONCURRENCY="1")

    def one(f):
        base = os.path.join(work, os.path.splitext(os.path.basename(f))[0])
        subprocess.run(["vipsthumbnail", f, "-s", "2048", "-o", base + ".jpg[Q=85]"],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        subprocess.run(["vipsthumbnail", base + ".jpg", "-s", "640",
                        "-o", base + "_thumb.jpg[Q=80]"],
                       check=True, env=env, stdout=subprocess.DEVNULL)

    cpu0, start = children_cpu(), time.monotonic()
    with ThreadPoolExecutor(max_workers=at_once) as pool:
        list(pool.map(one, files))
    return time.monotonic() - start, children_cpu() - cpu0


def main():
    corpus = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "/tmp/render-corpus")
    engine = sys.argv[2] if len(sys.argv) > 2 else "build/sync-engine"
    counts = [int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "1,2,8").split(",")]
    files = sorted(glob.glob(os.path.join(corpus, "*.jpg")))
    if not files:
        sys.exit(f"no JPEGs in {corpus}: run bench/render/make_corpus.sh {corpus} 40 first")
    if shutil.which("vipsthumbnail") is None:
        sys.exit("vipsthumbnail is missing (apt-get install libvips-tools)")
    n = len(files)
    warm(files)
    print(f"{n} images from {corpus}; {os.cpu_count()} processors, "
          f"{len(os.sched_getaffinity(0))} usable")

    rates = {}
    for workers in counts:
        elapsed, cpu, rss = engine_run(engine, corpus, workers, n)
        rates[workers] = n / elapsed
        print(f"engine, {workers} worker(s): {elapsed:6.2f} s  {rates[workers]:5.2f} previews/s  "
              f"cpu {cpu * 1000 / n:6.1f} ms/image  peak RSS {rss:6.0f} MiB")

    work = tempfile.mkdtemp(prefix="parallel-previews-vips-")
    try:
        run(["vipsthumbnail", files[0], "-s", "2048", "-o", os.path.join(work, "w.jpg[Q=85]")])
        elapsed, cpu = vips_run(files, work, 2)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    vips_rate = n / elapsed
    print(f"vipsthumbnail, 2 at a time: {elapsed:6.2f} s  {vips_rate:5.2f} previews/s  "
          f"cpu {cpu * 1000 / n:6.1f} ms/image")

    if 1 in rates and 2 in rates:
        print(f"2 workers against 1: {rates[2] / rates[1]:.2f}x (goal: at least 1.8x)")
    if 2 in rates:
        print(f"2 workers against vipsthumbnail 2 at a time: {rates[2] / vips_rate:.2f}x "
              f"(goal: at least 2x)")


if __name__ == "__main__":
    main()
