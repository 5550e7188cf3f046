#!/usr/bin/env python3
"""What the safety net costs: a verification rescan of an unchanged root, and
what watching a tree of folders holds.

1. Makes FILES unchanged files (empty, named like photos) in folders of 100,
   starts the engine test host with verification rescans every 20 seconds,
   watches the root and waits until the work of the first scan is over.
   Then, for each verification rescan (the engine logs its start and end),
   prints its wall time and the engine's CPU time over it (utime + stime from
   /proc), and the slowest `ping` answered while it ran (a ping is sent every
   20 ms throughout).
2. Makes FOLDERS empty folders, watches them with a fresh engine and prints
   the kernel watches it holds (/proc/PID/fdinfo) and its resident memory
   before and after the watch (VmRSS).

  bench/engine/verification_rescan.py [TEST_HOST] [FILES] [FOLDERS] [RESCANS]
    defaults: build-dev/sync-engine-test-host, 100000, 10000, 3
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


class Engine:
    def __init__(self, host, args, data):
        self.proc = subprocess.Popen([host] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.logs = queue.Queue()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.events), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.logs), daemon=True).start()
        self.send({"type": "configure", "id": "c", "data": {"dataDir": data}})
        self.until(lambda e: e.get("id") == "c")

    @staticmethod
    def _pump(stream, q):
        for line in stream:
            try:
                q.put((time.monotonic(), json.loads(line)))
            except ValueError:
                pass

    def send(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def until(self, done, q=None, timeout=3600):
        q = q or self.events
        end = time.monotonic() + timeout
        while True:
            at, item = q.get(timeout=max(0.1, end - time.monotonic()))
            if done(item):
                return at, item

    def quiet(self, seconds):
        """Waits until no event has come for `seconds`."""
        while True:
            try:
                self.events.get(timeout=seconds)
            except queue.Empty:
                return

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def watches(self):
        count = 0
        fd_dir = f"/proc/{self.proc.pid}/fdinfo"
        for fd in os.listdir(fd_dir):
            try:
                with open(os.path.join(fd_dir, fd)) as f:
                    count += sum(1 for line in f if line.startswith("inotify wd:"))
            except OSError:
                pass
        return count

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def make_files(root, files):
    for d in range(files // 100):
        folder = os.path.join(root, f"{d // 100:03d}", f"{d:05d}")
        os.makedirs(folder)
        for f in range(100):
            open(os.path.join(folder, f"IMG_{f:04d}.JPG"), "w").close()


def rescans(host, files, count, work):
    root, data = os.path.join(work, "root"), os.path.join(work, "data")
    os.makedirs(data)
    make_files(root, files)
    interval_ms = 20000
    engine = Engine(host, [f"--rescan-interval-ms={interval_ms}"], data)
    engine.send({"type": "watch", "id": "w", "data": {"path": root}})
    engine.until(lambda e: e["type"] == "scan.complete")
    engine.quiet(5)
    print(f"{files} files recorded and the work they queued over; rescans every "
          f"{interval_ms / 1000:.0f} s", flush=True)

    pings, stop = [], threading.Event()

    def pinger():
        n = 0
        while not stop.is_set():
            n += 1
            sent = time.monotonic()
            engine.send({"type": "ping", "id": f"p{n}"})
            at, _ = engine.until(lambda e, i=f"p{n}": e.get("id") == i)
            pings.append((sent, at - sent))
            time.sleep(0.02)
    thread = threading.Thread(target=pinger, daemon=True)
    thread.start()
    for _ in range(count):
        started, _ = engine.until(lambda l: l.get("msg") == "verification rescan started", engine.logs)
        cpu0 = engine.cpu()
        ended, log = engine.until(lambda l: l.get("msg") == "verification rescan done", engine.logs)
        cpu1 = engine.cpu()
        during = [rtt for sent, rtt in pings if started <= sent <= ended] or [0]
        print(f"rescan of {log.get('files')} unchanged files: {ended - started:.2f} s wall, "
              f"{cpu1 - cpu0:.2f} s CPU, {len(during)} pings answered, slowest "
              f"{max(during) * 1000:.1f} ms", flush=True)
    stop.set()
    thread.join()
    engine.close()


def folders(host, count, work):
    root, data = os.path.join(work, "tree"), os.path.join(work, "data2")
    os.makedirs(data)
    for d in range(count):
        os.makedirs(os.path.join(root, f"{d // 100:03d}", f"{d:05d}"))
    engine = Engine(host, [], data)
    before = engine.rss_mib()
    engine.send({"type": "watch", "id": "w", "data": {"path": root}})
    engine.until(lambda e: e["type"] == "scan.complete")
    watches = engine.watches()
    after = engine.rss_mib()
    print(f"{count} folders: {watches} kernel watches; engine resident memory "
          f"{before:.1f} MiB -> {after:.1f} MiB ({(after - before) * 1024 * 1000 / max(watches, 1):.0f} "
          f"KiB per 1,000 watches)", flush=True)
    engine.close()


def main():
    host = sys.argv[1] if len(sys.argv) > 1 else "build-dev/sync-engine-test-host"
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    folder_count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    work = tempfile.mkdtemp(prefix="verification-rescan-")
    try:
        rescans(host, files, count, work)
        folders(host, folder_count, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
