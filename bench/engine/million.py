#!/usr/bin/env python3
"""A library of a million files: the first walk with previews beside it, the
restart of the engine on the same data directory, and the engine's peak memory.

For each layout, fills LIBRARY/<layout>-<N> once with N small real JPEGs in
year/month/day folders (1,000 a day) and reuses it on later runs (a folder
is complete once LIBRARY/<layout>-<N>.done exists). Then, with a fresh data
directory:

1. starts the engine without a service (previews only, so the preview
   workers write to the store while the walk goes on, as in a first sync),
   watches the folder and times from the watch command to "scan.complete";
   the previews then go on for PREVIEW_SECONDS more ("all": until every
   file has its preview, so that the restart finds the library unchanged);
2. stops the engine (end of input), starts it again on the same data
   directory, watches the folder again and times from the watch command to
   "scan.complete": a restart that finds nothing changed (with previews
   still due, they are queued again and made beside the walk);
3. reads the engine's peak resident memory (VmHWM of /proc/PID/status) at
   the end of each run.

Run it pinned to the two cores the engine is meant for:

  taskset -c 4,5 bench/engine/million.py [ENGINE] [N] [LAYOUTS] [LIBRARY] [PREVIEW_SECONDS]
    defaults: build-rel/sync-engine, 1000000, varied-sizes,one-size,
              /tmp/lib1m-walk, 30

Prints, per layout: the first walk's time and files/s (goal >= 10,000 files/s
at 1,000,000) with the time per file in its last tenth against its second
(a walk that stays linear keeps that near 1), the restart's time (goal <= 7 s
at 1,000,000), the peak memory of each run (goal <= 200 MB), and one size
against varied sizes (goal <= 1.3x). Remove LIBRARY when done: the data
directories go as each layout ends, the library stays for the next run.
"""
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from compare_util import start_configured_engine  # noqa: E402
from walk_scaling import SAMPLE, jpeg_with_comment, layouts_named  # noqa: E402

LAYOUTS = ("varied sizes", "one size")
PER_DAY = 1000


def fill_dated(folder, layout, count):
    """Fills `folder` with `count` JPEGs, 1,000 a day folder, once."""
    done = folder + ".done"
    if os.path.exists(done):
        return
    shutil.rmtree(folder, ignore_errors=True)
    base = open(SAMPLE, "rb").read()
    old = time.time() - 3600  # settled long ago: no stability wait applies
    for i in range(count):
        day = i // PER_DAY
        sub = os.path.join(folder, f"{2000 + day // 336:04d}", f"{day // 28 % 12 + 1:02d}",
                           f"{day % 28 + 1:02d}")
        if i % PER_DAY == 0:
            os.makedirs(sub, exist_ok=True)
        path = os.path.join(sub, f"IMG_{i:07d}.JPG")
        pad = 0 if layout == "one size" else i % 997
        with open(path, "wb") as f:
            f.write(jpeg_with_comment(base, f"{i:012d}" + "x" * pad))
        os.utime(path, (old, old))
    open(done, "w").close()


class PeakMemory:
    """Follows the VmHWM of one process until stopped; the last reading is its peak."""

    def __init__(self, pid):
        self.pid, self.kib, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def read(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.kib = max(self.kib, int(line.split()[1]))
        except OSError:
            pass  # gone: the last reading stays
        return self.kib

    def _follow(self):
        while not self._stop.wait(0.5):
            self.read()

    def stop(self):
        self.read()
        self._stop.set()
        self._thread.join()
        return self.kib / 1024


def watch_until_complete(proc, send, folder, count, tenths=None):
    """Sends the watch and reads to scan.complete: seconds taken and the
    previews made (or failed) meanwhile; `tenths` gains the times at which
    each tenth of `count` files was discovered."""
    start = time.monotonic()
    send({"type": "watch", "id": "w", "data": {"path": folder, "albumId": "a", "folderId": "f"}})
    found = previews = 0
    if tenths is not None:
        tenths.append(start)
    for line in proc.stdout:
        if tenths is not None and '"file.discovered"' in line:
            found += 1
            if found * 10 >= count * len(tenths):
                tenths.append(time.monotonic())
        elif any(end in line for end in PREVIEW_ENDS):
            previews += 1
        elif '"scan.complete"' in line:
            return time.monotonic() - start, previews
    sys.exit("engine ended before scan.complete")


PREVIEW_ENDS = ('"preview.generated"', '"preview.failed"', '"unsupported_format"')


def drain(proc, seconds, previews_left=None):
    """Reads the engine's lines on a thread of its own, so the engine never
    waits on them, for `seconds`, or with `previews_left` until that many
    more previews were made (or failed); gives the thread, which reads on to
    the end of the output, and the seconds waited."""
    start = time.monotonic()
    done = threading.Event()

    def read():
        left = previews_left
        for line in proc.stdout:
            if left is not None and any(end in line for end in PREVIEW_ENDS):
                left -= 1
                if left <= 0:
                    done.set()
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    done.wait(None if previews_left is not None else seconds)
    return reader, time.monotonic() - start


def stop_engine(proc, reader=None):
    proc.stdin.close()
    if reader is None:
        reader, _ = drain(proc, 0)
    proc.wait()
    reader.join()


def run_layout(engine, folder, count, preview_seconds):
    data = tempfile.mkdtemp(prefix="million-data-")
    try:
        proc, send = start_configured_engine(engine, data)
        peak = PeakMemory(proc.pid)
        tenths = []
        walk, previewed = watch_until_complete(proc, send, folder, count, tenths)
        late = ((tenths[-1] - tenths[-2]) / (tenths[2] - tenths[1])
                if len(tenths) == 11 else float("nan"))
        reader, waited = drain(proc, preview_seconds,
                               count - previewed if preview_seconds is None else None)
        walk_peak = peak.stop()
        stop_engine(proc, reader)

        proc, send = start_configured_engine(engine, data)
        peak = PeakMemory(proc.pid)
        restart, _ = watch_until_complete(proc, send, folder, count)
        restart_peak = peak.stop()
        stop_engine(proc)
        return walk, late, restart, walk_peak, restart_peak, previewed, waited
    finally:
        shutil.rmtree(data, ignore_errors=True)


def main():
    engine = sys.argv[1] if len(sys.argv) > 1 else "build-rel/sync-engine"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    layouts = LAYOUTS
    if len(sys.argv) > 3:
        layouts = layouts_named(sys.argv[3], LAYOUTS)
    library = sys.argv[4] if len(sys.argv) > 4 else "/tmp/lib1m-walk"
    preview_seconds = 30.0
    if len(sys.argv) > 5:
        preview_seconds = None if sys.argv[5] == "all" else float(sys.argv[5])
    os.makedirs(library, exist_ok=True)
    walks = {}
    for layout in layouts:
        folder = os.path.join(library, f"{layout.replace(' ', '-')}-{count}")
        began = time.monotonic()
        fill_dated(folder, layout, count)
        filled = time.monotonic() - began
        if filled > 1:
            print(f"{layout:<13} filled {count} files in {filled:.0f} s", flush=True)
        walk, late, restart, walk_peak, restart_peak, previewed, waited = run_layout(
            engine, folder, count, preview_seconds)
        walks[layout] = walk
        print(f"{layout:<13} {count:>8} files  first walk {walk:8.2f} s {count / walk:8.0f} files/s"
              f"  last/second tenth {late:.2f}  peak {walk_peak:6.1f} MiB"
              f"  ({previewed} previews beside it, then {waited:.0f} s more)", flush=True)
        print(f"{layout:<13} {count:>8} files  restart    {restart:8.2f} s"
              f"  peak {restart_peak:6.1f} MiB", flush=True)
    if "varied sizes" in walks and "one size" in walks:
        ratio = walks["one size"] / walks["varied sizes"]
        print(f"one size / varied sizes: {ratio:.2f} (goal <= 1.3)")


if __name__ == "__main__":
    main()
