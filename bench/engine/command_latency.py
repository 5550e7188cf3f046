#!/usr/bin/env python3
"""Is every command answered within 100 ms at every moment of a large library's
life? A folder of COUNT small real JPEGs (made once, kept under FOLDER for the
next run) is watched by an engine without a service: its first walk, with the
previews made beside it, then PREVIEW_SECONDS more of previews after the walk,
then a stop, a start on the same data directory (its configure) and the walk
of the unchanged library. Throughout, every ~100 ms, each of ping, hello,
status, file, files, settings, pause and resume is sent (one after another,
spread over the 100 ms), and the wait for each
answer is timed. Prints per phase and per command the number sent, the
longest and the 99th-percentile wait; a command still unanswered when its
phase ends counts with its wait so far.

  bench/engine/command_latency.py [ENGINE] [COUNT] [FOLDER] [PREVIEW_SECONDS] [EVENTS]
    defaults: build-rel/sync-engine, 200000, /tmp/lib1m-cmd, 30, all

EVENTS is the root's event flow ("all" or "summary"). The data directory is
made afresh and removed at the end; the folder is kept (remove it by hand).

Goal: no command waits more than 100 ms, in any phase.
"""
import json
import os
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from compare_util import start_configured_engine  # noqa: E402
from walk_scaling import fill  # noqa: E402

TICK = 0.1
COMMANDS = ("ping", "hello", "status", "file", "files", "settings", "pause", "resume")


class Driven:
    """An engine, a thread reading its output, and the commands sent to it."""

    def __init__(self, proc, send):
        self.proc, self._send = proc, send
        self.cv = threading.Condition()
        self.answered = {}   # id -> monotonic time of its answer
        self.seen = []       # the background events awaited, in order
        self.sent = []       # (phase, command, id, monotonic time sent)
        self.n = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            at = time.monotonic()
            if '"id"' in line:
                event = json.loads(line)
                if "id" in event:
                    with self.cv:
                        self.answered[event["id"]] = at
                        self.cv.notify_all()
                    continue
            if '"scan.complete"' in line:
                with self.cv:
                    self.seen.append("scan.complete")
                    self.cv.notify_all()
        with self.cv:
            self.seen.append("eof")
            self.cv.notify_all()

    def send(self, cmd):
        self._send(cmd)

    def ask(self, phase, kind, data=None):
        self.n += 1
        ident = f"{kind}-{self.n}"
        cmd = {"type": kind, "id": ident}
        if data is not None:
            cmd["data"] = data
        at = time.monotonic()
        self._send(cmd)
        self.sent.append((phase, kind, ident, at))
        return ident

    def drive_until(self, phase, root, a_file, done):
        """Sends each command once every TICK, spread over it, until done() holds."""
        payloads = {"file": {"path": a_file}, "files": {"root": root, "limit": 100},
                    "settings": {}}
        start = time.monotonic()
        while not done():
            for kind in COMMANDS:
                self.ask(phase, kind, payloads.get(kind))
                time.sleep(TICK / len(COMMANDS))
        return time.monotonic() - start

    def waits(self):
        """phase -> command -> list of waits (ms); unanswered ones count to now."""
        now = time.monotonic()
        out = {}
        with self.cv:
            for phase, kind, ident, at in self.sent:
                end = self.answered.get(ident, now)
                out.setdefault(phase, {}).setdefault(kind, []).append((end - at) * 1000)
        return out

    def scans_complete(self):
        with self.cv:
            return self.seen.count("scan.complete")

    def stop(self):
        self.proc.stdin.write(json.dumps({"type": "shutdown"}) + "\n")
        self.proc.stdin.flush()
        self.proc.wait()


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


def start(engine, data, phase_name):
    """Starts and configures the engine (big_data_dir.py times the commands
    sent meanwhile)."""
    started = time.monotonic()
    driven = Driven(*start_configured_engine(engine, data))
    print(f"  {phase_name:<18} {time.monotonic() - started:8.1f} s", flush=True)
    return driven


def main():
    engine = sys.argv[1] if len(sys.argv) > 1 else "build-rel/sync-engine"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    folder = sys.argv[3] if len(sys.argv) > 3 else "/tmp/lib1m-cmd"
    preview_seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 30
    events = sys.argv[5] if len(sys.argv) > 5 else "all"
    folder = os.path.abspath(folder)
    marker = os.path.join(folder, f".filled-{count}")
    if not os.path.exists(marker):
        shutil.rmtree(folder, ignore_errors=True)
        began = time.monotonic()
        fill(folder, "varied sizes", count)
        open(marker, "w").close()
        print(f"filled {count} files in {time.monotonic() - began:.0f} s", flush=True)
    a_file = os.path.join(folder, "d0000", "IMG_000000.JPG")
    watch = {"path": folder, "albumId": "a", "folderId": "f", "events": events}
    data = tempfile.mkdtemp(prefix="command-latency-data-")
    all_waits = {}
    order = []
    print(f"{count} files, events {events}:", flush=True)
    try:
        for life, phases in (("first", ("first walk", "previews")),
                             ("restart", ("restart walk",))):
            d = start(engine, data, f"{life} configure")
            walked = d.scans_complete() + 1
            d.ask(phases[0], "watch", watch)
            took = d.drive_until(phases[0], folder, a_file,
                                 lambda: d.scans_complete() >= walked)
            print(f"  {phases[0]:<18} {took:8.1f} s", flush=True)
            if len(phases) > 1:
                until = time.monotonic() + preview_seconds
                took = d.drive_until(phases[1], folder, a_file, lambda: time.monotonic() >= until)
                print(f"  {phases[1]:<18} {took:8.1f} s", flush=True)
            # Every answer of the phase is in before the stop.
            with d.cv:
                d.cv.wait_for(lambda: all(i in d.answered for _, _, i, _ in d.sent), 120)
            for phase, by_kind in d.waits().items():
                order.append(phase)
                for kind, w in by_kind.items():
                    all_waits.setdefault(phase, {}).setdefault(kind, []).extend(w)
            d.stop()
    finally:
        shutil.rmtree(data, ignore_errors=True)
    worst = 0
    for phase in dict.fromkeys(order):
        print(f"{phase}:")
        for kind in COMMANDS + ("watch",):
            w = all_waits[phase].get(kind)
            if not w:
                continue
            worst = max(worst, max(w)) if kind != "watch" else worst
            print(f"  {kind:<9} {len(w):6d} sent  max {max(w):9.1f} ms  p99 {p99(w):9.1f} ms")
    print(f"longest wait {worst:.1f} ms (goal <= 100)")


if __name__ == "__main__":
    main()
