"""Delivery of originals beside curl: throughput and the engine's peak memory.

Usage: compare.py BUILD_DIR [TOTAL_MIB] [FILES] [ROUNDS]

Writes FILES random originals (TOTAL_MIB in all, 1024 by default, in 8 files)
and has the engine deliver them to the local photo service over loopback,
from `watch` in original-file mode to the last `original.complete`. Then the
same bytes go to the same service as parts of 8 MiB with
`curl --parallel --parallel-max 8` (the parts signed beforehand, cut into part
files so curl sends exactly what the engine sent). Prints both rates, their
ratio, and the engine's peak resident memory against 8 parts + 64 MiB.
Each of ROUNDS rounds (3 by default) runs both against a fresh service (it
keeps what it receives in memory); the fastest run of each counts, as disk
writeback and other work on the machine only ever slow a run down.
Use a plain (not sanitized) build.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from compare_util import warm  # noqa: E402

TOKEN = "bench-token"
PART = 8 << 20


def start_service(build):
    service = subprocess.Popen(
        [os.path.join(build, "photo-service"), "--token", TOKEN, "--quiet",
         "--part-size", str(PART)], stdout=subprocess.PIPE, text=True)
    return service, service.stdout.readline().strip()


def post(url, path, body):
    req = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Authorization": "Bearer " + TOKEN,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"{}")


def engine_run(build, url, root, data, files):
    """Seconds from watch to the last original, and the peak RSS in MiB."""
    proc = subprocess.Popen([os.path.join(build, "sync-engine")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def send(cmd):
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()

    send({"type": "configure", "id": "c",
          "data": {"dataDir": data, "apiBaseUrl": url, "accessToken": TOKEN}})
    proc.stdout.readline()
    start = time.monotonic()
    send({"type": "watch", "id": "w", "data": {"path": root, "albumId": "bench",
                                                 "folderId": "engine", "mode": "originals"}})
    done = 0
    peak = 0
    for line in proc.stdout:
        kind = json.loads(line)["type"]
        if kind == "original.failed":
            sys.exit("delivery failed: " + line)
        if kind == "original.complete":
            done += 1
            if done == files:
                break
    took = time.monotonic() - start
    with open(f"/proc/{proc.pid}/status") as st:
        for l in st:
            if l.startswith("VmHWM:"):
                peak = int(l.split()[1]) / 1024
    send({"type": "shutdown"})
    proc.wait(timeout=60)
    return took, peak


def curl_run(url, paths, work):
    """Seconds for curl to PUT every part of every file, 8 at a time."""
    args = []
    for i, path in enumerate(paths):
        size = os.path.getsize(path)
        parts = max(1, (size + PART - 1) // PART)
        init = post(url, "/albums/bench/folders/curl/uploads/original/init",
                    {"filename": os.path.basename(path), "contentHash": f"curl-{i}",
                     "sizeBytes": size, "width": 0, "height": 0})
        photo, upload = init["photoId"], init["uploadId"]
        signed = []
        for first in range(1, parts + 1, 32):
            numbers = list(range(first, min(parts, first + 31) + 1))
            signed += post(url, f"/albums/bench/folders/curl/photos/{photo}/original/sign-parts",
                           {"uploadId": upload, "partNumbers": numbers})["parts"]
        with open(path, "rb") as f:
            for p in signed:
                part_file = os.path.join(work, f"{i}-{p['partNumber']}")
                with open(part_file, "wb") as out:
                    f.seek((p["partNumber"] - 1) * PART)
                    out.write(f.read(PART))
                args += ["-T", part_file, p["url"], "-o", "/dev/null"]
    warm([os.path.join(work, n) for n in os.listdir(work)])
    start = time.monotonic()
    subprocess.run(["curl", "-s", "-S", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "8",
                    "-H", "Content-Type: application/octet-stream", "-H", "Expect:"] + args,
                   check=True)
    return time.monotonic() - start


def main():
    build = sys.argv[1]
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    tmp = tempfile.mkdtemp(prefix="deliver-bench-")
    try:
        root, work = os.path.join(tmp, "root"), os.path.join(tmp, "parts")
        os.makedirs(root)
        paths = []
        for i in range(files):
            path = os.path.join(root, f"original-{i}.jpg")
            with open(path, "wb") as f:
                for _ in range(total // files):
                    f.write(os.urandom(1 << 20))
            old = time.time() - 3600
            os.utime(path, (old, old))
            paths.append(path)
        warm(paths)
        mib = sum(os.path.getsize(p) for p in paths) / (1 << 20)

        rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
        engine_s = curl_s = float("inf")
        peak = 0
        for n in range(rounds):
            for who in ("engine", "curl"):
                service, url = start_service(build)
                try:
                    if who == "engine":
                        data = os.path.join(tmp, f"data-{n}")
                        os.makedirs(data)
                        took, rss = engine_run(build, url, root, data, files)
                        engine_s, peak = min(engine_s, took), max(peak, rss)
                    else:
                        shutil.rmtree(work, ignore_errors=True)
                        os.makedirs(work)
                        curl_s = min(curl_s, curl_run(url, paths, work))
                finally:
                    service.terminate()
                    service.wait(timeout=30)
        budget = 8 * PART / (1 << 20) + 64
        print(f"{mib:.0f} MiB in {files} originals, parts of {PART >> 20} MiB")
        print(f"engine  {engine_s:6.2f} s  {mib / engine_s:7.1f} MiB/s  peak RSS {peak:.0f} MiB "
              f"(budget {budget:.0f} MiB)")
        print(f"curl    {curl_s:6.2f} s  {mib / curl_s:7.1f} MiB/s")
        print(f"throughput ratio engine/curl: {curl_s / engine_s:.2f} (goal >= 0.8)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
