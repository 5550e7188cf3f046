#!/usr/bin/env python3
"""Does the engine answer its host at once while it takes a data directory of
many rows into use? A data directory with ROWS rows (written straight into its
database, far faster than a walk would make them) is configured, and from the
moment the configure is sent a ping goes every 10 ms; each ping's wait is timed
until its pong, and the configure's until its answer. Then `status` is timed,
and a second configure of the same directory (nothing to open again).

  bench/engine/big_data_dir.py [ENGINE] [ROWS[,ROWS...]] [PREVIEWS]
    defaults: build/sync-engine, 200000,1000000, 0

PREVIEWS puts that many small files in the data directory's previews/, as a
library that has had its previews made keeps them there (the leftover sweep
lists that folder when the directory is taken into use).

Goal: no ping waits more than 100 ms, at any number of rows.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = "/photos/library"


def fill(data_dir, engine, rows, previews):
    """The schema as the engine makes it, then `rows` rows of one root."""
    proc = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, text=True)
    proc.communicate(json.dumps({"type": "configure", "data": {"dataDir": data_dir}}) + "\n")
    db = sqlite3.connect(os.path.join(data_dir, "sync-engine.db"))
    now = time.time_ns()
    statuses = ("uploaded", "uploaded", "uploaded", "previewed", "discovered")

    def row(i):
        status = statuses[i % len(statuses)]
        photo = f"photo-{i}" if status == "uploaded" else ""
        rel = f"d{i // 1000:04d}/IMG_{i:07d}.JPG"
        return (f"{ROOT}/{rel}", ROOT, rel, 100000 + i % 5000, now - i, status, photo,
                f"{i:032x}", now, now, f"{i:032x}", 1, 1000 + i)

    db.executemany(
        "INSERT INTO files (path, root, rel_path, size, mod_time_ns, status, photo_id, "
        "content_hash, created_at, updated_at, upload_ref, device, inode) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", (row(i) for i in range(rows)))
    db.commit()
    db.close()
    folder = os.path.join(data_dir, "previews")
    os.makedirs(folder, exist_ok=True)
    for i in range(previews):
        open(os.path.join(folder, f"{i:040x}.jpg"), "wb").close()


class Engine:
    """The engine with a reader thread that notes when each answer came."""

    def __init__(self, engine):
        self.proc = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.answered = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if '"id"' not in line:
                continue
            answer = json.loads(line)
            with self.cv:
                self.answered[answer["id"]] = (time.monotonic(), answer)
                self.cv.notify_all()

    def send(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return time.monotonic()

    def wait(self, ident, timeout=120):
        with self.cv:
            self.cv.wait_for(lambda: ident in self.answered, timeout)
            return self.answered[ident]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def configure_with_pings(engine, data_dir, label):
    sent = engine.send({"type": "configure", "id": f"{label}", "data": {"dataDir": data_dir}})
    pings = []
    n = 0
    while label not in engine.answered or n < 5:
        ident = f"{label}-p{n}"
        pings.append((ident, engine.send({"type": "ping", "id": ident})))
        n += 1
        time.sleep(0.01)
    done, answer = engine.wait(label)
    assert answer["type"] == "configured", answer
    waits = [(engine.wait(i)[0] - at) * 1000 for i, at in pings]
    print(f"  {label:<12} answered in {(done - sent) * 1000:8.1f} ms; {len(waits)} pings, "
          f"longest wait {max(waits):7.1f} ms")
    return max(waits)


def measure(engine_path, rows, previews):
    data_dir = tempfile.mkdtemp(prefix="big-data-dir-")
    try:
        start = time.monotonic()
        fill(data_dir, engine_path, rows, previews)
        print(f"{rows} rows, {previews} previews (made in {time.monotonic() - start:.1f} s):")
        engine = Engine(engine_path)
        worst = configure_with_pings(engine, data_dir, "configure")
        sent = engine.send({"type": "status", "id": "status"})
        print(f"  {'status':<12} answered in {(engine.wait('status')[0] - sent) * 1000:8.1f} ms")
        worst = max(worst, configure_with_pings(engine, data_dir, "again"))
        engine.close()
        return worst
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)


def main():
    engine = sys.argv[1] if len(sys.argv) > 1 else "build/sync-engine"
    counts = [int(c) for c in (sys.argv[2] if len(sys.argv) > 2 else "200000,1000000").split(",")]
    previews = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    worst = max(measure(engine, n, previews) for n in counts)
    print(f"longest ping wait {worst:.1f} ms (goal <= 100)")


if __name__ == "__main__":
    main()
