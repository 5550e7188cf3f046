#!/usr/bin/env python3
"""What a user's program keeps of its speed while the engine renders a
backlog of camera photos on the same two processors, and what the engine
loses on an idle machine by yielding.

Everything runs pinned to processors 0 and 1. The foreground program is a
plain busy loop, one process pinned to each processor, counting the rounds
it gets through in S seconds of wall-clock time (what a user's program gets
done); the engine renders the corpus (previews only, no service), started
afresh for each case:

  background   the engine as shipped: workers at the idle class
  nice9        the whole engine under `nice -n 9`, with "fullSpeed": true
  full         "fullSpeed": true, not niced: every thread at normal priority

Each case is set against the foreground alone just before and after it.
Throughout each case a ping goes every 20 ms; the slowest pong is printed.
Then, with no foreground program, the time to render the whole corpus in
background and full-speed mode, alternating, and their ratio.

  bench/engine/background_priority.py [CORPUS_DIR] [ENGINE] [SECONDS]
    defaults: /tmp/render-corpus, build-release/sync-engine, 10

Make the corpus first with bench/render/make_corpus.sh CORPUS_DIR 40. The
backlog must outlast every case, or the engine idles through part of it and
the foreground looks untouched: "previews meanwhile" tells. Here a 24-MP
preview takes about 0.14 s of two processors, so 320 files (the 40 copied
eight times under other names) last the full-speed case.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CPUS = "0,1"


# Rounds of a little arithmetic until the time is up; prints how many.
BUSY_LOOP = """
import sys, time
end = time.monotonic() + float(sys.argv[1])
rounds = 0
while time.monotonic() < end:
    x = 0
    for i in range(2000):
        x += i * i
    rounds += 1
print(rounds)
"""


def foreground(seconds):
    """Rounds per second of wall-clock time of a busy loop on each processor, summed."""
    procs = [subprocess.Popen(["taskset", "-c", cpu, sys.executable, "-c", BUSY_LOOP,
                               str(seconds)], stdout=subprocess.PIPE, text=True)
             for cpu in CPUS.split(",")]
    return sum(int(p.communicate()[0]) for p in procs) / seconds


class Engine:
    """One engine pinned to CPUS, configured without a service, whose events
    are read on a thread of their own; pings every 20 ms while asked to."""

    def __init__(self, engine, full_speed, niced=False):
        self.data = tempfile.mkdtemp(prefix="background-priority-")
        argv = ["taskset", "-c", CPUS] + (["nice", "-n", "9"] if niced else []) + [engine]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.previews = 0
        self.first = threading.Event()
        self.configured = threading.Event()
        self.sent = {}
        self.worst_pong = 0.0
        self.pongs = 0
        self.pinging = False
        threading.Thread(target=self.read, daemon=True).start()
        data = {"dataDir": self.data}
        if full_speed:
            data["fullSpeed"] = True
        self.send({"type": "configure", "id": "c", "data": data})
        self.configured.wait(30)

    def send(self, cmd):
        with self.lock:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()

    def read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            kind = event["type"]
            if kind == "configured":
                self.configured.set()
            elif kind == "preview.generated":
                self.previews += 1
                self.first.set()
            elif kind == "pong":
                took = time.monotonic() - self.sent.pop(event["id"])
                self.worst_pong = max(self.worst_pong, took)
                self.pongs += 1
            elif kind in ("preview.failed", "error"):
                print("engine:", line.strip(), file=sys.stderr)

    def watch(self, corpus):
        self.send({"type": "watch", "id": "w", "data": {"path": corpus}})

    def ping_every(self, interval):
        self.pinging = True

        def loop():
            n = 0
            while self.pinging:
                n += 1
                pid = f"p{n}"
                self.sent[pid] = time.monotonic()
                self.send({"type": "ping", "id": pid})
                time.sleep(interval)
        threading.Thread(target=loop, daemon=True).start()

    def stop(self):
        self.pinging = False
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.data, ignore_errors=True)


def contended(engine, corpus, seconds, full_speed, niced):
    e = Engine(engine, full_speed, niced)
    try:
        e.watch(corpus)
        if not e.first.wait(120):
            sys.exit("no preview came")
        e.ping_every(0.02)
        rate = foreground(seconds)
        time.sleep(0.1)  # the last pongs
        unanswered = len(e.sent)
        return rate, e.worst_pong, e.pongs, unanswered, e.previews
    finally:
        e.stop()


def render_all(engine, corpus, count, full_speed):
    e = Engine(engine, full_speed)
    try:
        start = time.monotonic()
        e.watch(corpus)
        while e.previews < count:
            time.sleep(0.005)
        return time.monotonic() - start
    finally:
        e.stop()


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else "/tmp/render-corpus"
    engine = sys.argv[2] if len(sys.argv) > 2 else "build-release/sync-engine"
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    count = len(glob.glob(os.path.join(corpus, "*.jpg")))
    if count == 0:
        sys.exit(f"no JPEGs in {corpus}: run bench/render/make_corpus.sh first")

    # A shared machine's speed drifts: each case is set against the
    # foreground alone just before and just after it.
    alone = foreground(seconds)
    for name, full_speed, niced in (("background", False, False), ("nice9", True, True),
                                    ("full", True, False)):
        rate, worst, pongs, lost, previews = contended(engine, corpus, seconds, full_speed,
                                                       niced)
        after = foreground(seconds)
        print(f"{name:10s}: foreground keeps {rate / ((alone + after) / 2):.2f} "
              f"({rate:.0f} rounds/s; alone {alone:.0f} before, {after:.0f} after), slowest pong "
              f"{worst * 1000:.1f} ms of {pongs} (unanswered {lost}), "
              f"{previews} previews meanwhile")
        alone = after

    print(f"idle machine, {count} previews, seconds (background / full speed):")
    ratios = []
    for _ in range(2):
        bg = render_all(engine, corpus, count, False)
        fs = render_all(engine, corpus, count, True)
        ratios.append(fs / bg)
        print(f"  {bg:.2f} / {fs:.2f}: background throughput {fs / bg:.3f}x of full speed")
    print(f"mean: {sum(ratios) / len(ratios):.3f}x")


if __name__ == "__main__":
    main()
