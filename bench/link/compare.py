#!/usr/bin/env python3
"""Uploads on a slow link: the engine beside curl sending the same bytes.

Usage: bench/link/compare.py BUILD_DIR [--rate 20mbit] [--latency-ms 40]
                             [--photos 200] [--originals 4] [--original-mib 64]

Runs itself inside scripts/link-bed: a private network namespace whose
loopback is shaped to RATE, with the local photo service answering every
call LATENCY ms late, as a distant service would. Three measurements:

  previews   PHOTOS camera-like photos get their previews made first, with no
             service configured; then a configure with the service starts the
             uploads, timed to the last upload.complete. Then curl PUTs the
             same previews and thumbnails, 8 at a time, to URLs from one
             preview init.
  originals  ORIGINALS random files of ORIGINAL_MIB delivered in original-file
             mode, from watch to the last original.complete; then curl PUTs
             the same parts of 8 MiB, 8 at a time (as bench/deliver/compare.py).
  limit      one original delivered with maxUploadBytesPerSecond at half the
             link: the rate the service receives over 10 s in the middle of
             it, and how long a ping sent meanwhile waits for its pong.

"wire" is every byte through the shaped loopback per second (both ways,
headers included: what the link carries); "payload" the PUT bodies the service
read per second. Both are given against the link's rate. Use a plain
(not sanitized) Release build.
"""
import argparse
import glob
import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from compare_util import warm  # noqa: E402

# The originals' curl reference is the delivery benchmark's own.
_spec = importlib.util.spec_from_file_location("deliver_compare",
                                               os.path.join(REPO, "bench/deliver/compare.py"))
deliver_compare = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(deliver_compare)
TOKEN = deliver_compare.TOKEN
post = deliver_compare.post


def link_bytes_per_second(rate):
    """tc's rate text ("20mbit", "2500kbit") in bytes per second."""
    units = {"gbit": 1e9, "mbit": 1e6, "kbit": 1e3, "bit": 1}
    for unit, bits in units.items():
        if rate.endswith(unit):
            return float(rate[: -len(unit)]) * bits / 8
    sys.exit(f"unknown rate {rate}: use kbit, mbit or gbit")


def wire_bytes():
    """Bytes sent through loopback so far (this namespace's only link)."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == "lo":
                return int(counters.split()[8])
    return 0


class Service:
    """The local photo service, fresh, with the link's latency."""

    def __init__(self, build, latency_ms):
        self.proc = subprocess.Popen(
            [os.path.join(build, "photo-service"), "--token", TOKEN, "--quiet",
             "--part-size", str(deliver_compare.PART), "--latency-ms", str(latency_ms)],
            stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()

    def put_bytes(self):
        with urllib.request.urlopen(self.url + "/control/received") as r:
            return json.loads(r.read())["putBytes"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class Engine:
    """The built engine driven as a host drives it."""

    def __init__(self, build):
        self.proc = subprocess.Popen([os.path.join(build, "sync-engine")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1)

    def send(self, kind, id_, data=None):
        cmd = {"type": kind, "id": id_}
        if data is not None:
            cmd["data"] = data
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def until(self, done):
        """Reads events until done(event); fails on a failure event."""
        for line in self.proc.stdout:
            event = json.loads(line)
            if event["type"] in ("upload.failed", "original.failed", "preview.failed", "error"):
                sys.exit("engine: " + line.strip())
            if done(event):
                return event
        sys.exit("engine: output ended")

    def count(self, kind, n):
        seen = [0]

        def done(e):
            seen[0] += e["type"] == kind
            return seen[0] == n
        self.until(done)

    def close(self):
        self.send("shutdown", "s")
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Meter:
    """Seconds, wire bytes and payload bytes between start() and stop()."""

    def __init__(self, service):
        self.service = service

    def start(self):
        self.t0, self.w0, self.p0 = time.monotonic(), wire_bytes(), self.service.put_bytes()

    def stop(self):
        return (time.monotonic() - self.t0, wire_bytes() - self.w0,
                self.service.put_bytes() - self.p0)

    def rates(self):
        """stop() as (seconds, wire bytes per second, payload bytes per second)."""
        seconds, wire, payload = self.stop()
        return seconds, wire / seconds, payload / seconds


def report(label, seconds, wire, payload, link):
    print(f"{label:<18} {seconds:7.2f} s  wire {wire / 1e6:6.3f} MB/s ({wire / link:5.1%})  "
          f"payload {payload / 1e6:6.3f} MB/s ({payload / link:5.1%})")


def make_photos(folder, count):
    """`count` distinct camera-like JPEGs: a few scenes, each copy told apart by
    bytes after its end (decoders stop at the end marker)."""
    os.makedirs(folder)
    scenes = []
    for i in range(8):
        scene = os.path.join(folder, f"scene-{i}.tmp")
        subprocess.run(["convert", "-seed", str(i + 1), "-size", "1500x1000", "plasma:fractal",
                        "-resize", "3000x2000!", "-seed", str(i + 1), "-attenuate", "0.2",
                        "+noise", "Gaussian", "-quality", "90", "jpg:" + scene], check=True)
        with open(scene, "rb") as f:
            scenes.append(f.read())
        os.remove(scene)
    for n in range(count):
        with open(os.path.join(folder, f"photo-{n:04d}.jpg"), "wb") as f:
            f.write(scenes[n % len(scenes)] + f"copy {n}".encode())
    old = time.time() - 3600
    for p in glob.glob(os.path.join(folder, "*.jpg")):
        os.utime(p, (old, old))


def previews_engine(build, latency, photos, tmp, link):
    """Previews made offline, then uploaded: (seconds, wire, payload, preview files)."""
    data = os.path.join(tmp, "data-previews")
    os.makedirs(data)
    engine = Engine(build)
    try:
        engine.send("configure", "c0", {"dataDir": data})
        engine.until(lambda e: e.get("id") == "c0")
        engine.send("watch", "w", {"path": photos, "albumId": "bench", "folderId": "engine"})
        count = len(glob.glob(os.path.join(photos, "*.jpg")))
        engine.count("preview.generated", count)
        service = Service(build, latency)
        try:
            meter = Meter(service)
            meter.start()
            engine.send("configure", "c1", {"dataDir": data, "apiBaseUrl": service.url,
                                             "accessToken": TOKEN})
            # Watching the root again queues what waits for its upload.
            engine.send("watch", "w2", {"path": photos, "albumId": "bench", "folderId": "engine"})
            engine.count("upload.complete", count)
            seconds, wire, payload = meter.rates()
        finally:
            service.close()
    finally:
        engine.close()
    report("engine previews", seconds, wire, payload, link)
    files = sorted(glob.glob(os.path.join(data, "previews", "*")))
    return seconds, wire, payload, files


def previews_curl(build, latency, files, link):
    """The same preview and thumbnail files PUT by curl, 8 at a time."""
    service = Service(build, latency)
    try:
        items = [{"clientRef": f"curl-{i}", "filename": f"p{i}.jpg", "width": 1, "height": 1,
                  "capturedAt": None, "mediaType": "image", "durationMs": 0,
                  "contentHash": hashlib.sha256(f"curl-{i}".encode()).hexdigest()}
                 for i in range((len(files) + 1) // 2)]
        targets = post(service.url, "/albums/bench/folders/curl/uploads/preview/init",
                       {"photos": items})["targets"]
        urls = [u for t in targets for u in (t["uploadUrl"], t.get("thumbUploadUrl")) if u]
        args = []
        for path, url in zip(files, urls):
            args += ["-T", path, url, "-o", "/dev/null"]
        warm(files)
        meter = Meter(service)
        meter.start()
        subprocess.run(["curl", "-s", "-S", "--no-progress-meter", "--fail", "--parallel",
                        "--parallel-max", "8", "-H", "Content-Type: image/jpeg", "-H", "Expect:"]
                       + args, check=True)
        seconds, wire, payload = meter.rates()
    finally:
        service.close()
    report("curl previews", seconds, wire, payload, link)
    return seconds, wire, payload


def make_originals(folder, count, mib):
    os.makedirs(folder)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"original-{i}.jpg")
        with open(path, "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        old = time.time() - 3600
        os.utime(path, (old, old))
        paths.append(path)
    warm(paths)
    return paths


def on_fresh_service(build, latency, label, link, run):
    """Times `run(service)` (it gives its own seconds) against a fresh service:
    (seconds, wire and payload bytes per second over them)."""
    service = Service(build, latency)
    try:
        meter = Meter(service)
        meter.start()
        seconds = run(service)
        # The bytes outside the run's own span (configure, signing the
        # parts beforehand, shutdown) are a few KB.
        _, wire, payload = meter.stop()
    finally:
        service.close()
    wire, payload = wire / seconds, payload / seconds
    report(label, seconds, wire, payload, link)
    return seconds, wire, payload


def originals_engine(build, latency, root, count, tmp, link):
    """From watch to the last original."""
    data = os.path.join(tmp, "data-originals")
    os.makedirs(data)
    return on_fresh_service(
        build, latency, "engine originals", link,
        lambda service: deliver_compare.engine_run(build, service.url, root, data, count)[0])


def originals_curl(build, latency, paths, tmp, link):
    """The same parts, PUT by curl 8 at a time."""
    work = os.path.join(tmp, "parts")
    os.makedirs(work)
    try:
        return on_fresh_service(build, latency, "curl originals", link,
                                lambda service: deliver_compare.curl_run(service.url, paths, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def limited(build, latency, root, tmp, link):
    """The service's rate over 10 s of a delivery held to half the link, and a
    ping's wait meanwhile."""
    limit = int(link / 2)
    data = os.path.join(tmp, "data-limit")
    os.makedirs(data)
    service = Service(build, latency)
    engine = Engine(build)
    try:
        engine.send("configure", "c", {"dataDir": data, "apiBaseUrl": service.url,
                                        "accessToken": TOKEN, "maxUploadBytesPerSecond": limit})
        engine.until(lambda e: e.get("id") == "c")
        engine.send("watch", "w", {"path": root, "albumId": "bench", "folderId": "limit",
                                   "mode": "originals"})
        while service.put_bytes() < 2 * limit:
            time.sleep(0.05)
        meter = Meter(service)
        meter.start()
        time.sleep(5)
        asked = time.monotonic()
        engine.send("ping", "p")
        engine.until(lambda e: e.get("id") == "p")
        ping_ms = (time.monotonic() - asked) * 1000
        time.sleep(max(0.0, 10 - (time.monotonic() - meter.t0)))
        seconds, wire, payload = meter.rates()
    finally:
        engine.proc.kill()
        engine.proc.wait()
        service.close()
    print(f"limit {limit / 1e6:.3f} MB/s: payload {payload / 1e6:6.3f} MB/s "
          f"({payload / limit - 1:+.1%} off the limit) over {seconds:.1f} s, "
          f"wire {wire / 1e6:6.3f} MB/s; ping answered in {ping_ms:.1f} ms")
    return payload / limit, ping_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--rate", default="20mbit")
    parser.add_argument("--latency-ms", type=int, default=40)
    parser.add_argument("--photos", type=int, default=200)
    parser.add_argument("--originals", type=int, default=4)
    parser.add_argument("--original-mib", type=int, default=64)
    parser.add_argument("--only", choices=["previews", "originals", "limit"])
    args = parser.parse_args()
    if "SYNC_ENGINE_LINK_RATE" not in os.environ:
        os.execv(os.path.join(REPO, "scripts/link-bed"),
                 ["link-bed", "--rate", args.rate, "--", sys.executable, *sys.argv])
    build = os.path.abspath(args.build)
    link = link_bytes_per_second(args.rate)
    print(f"link {args.rate} ({link / 1e6:.3f} MB/s), service latency {args.latency_ms} ms")
    tmp = tempfile.mkdtemp(prefix="link-bench-")
    try:
        if args.only in (None, "previews"):
            photos = os.path.join(tmp, "photos")
            make_photos(photos, args.photos)
            _, e_wire, _, files = previews_engine(build, args.latency_ms, photos, tmp, link)
            size = sum(os.path.getsize(f) for f in files) / len(files) * 2
            print(f"  {len(files)} files, {size / 1e3:.0f} KB per photo (preview and thumbnail)")
            _, c_wire, _ = previews_curl(build, args.latency_ms, files, link)
            print(f"previews: engine wire rate {e_wire / link:.1%} of the link (goal >= 90%), "
                  f"{e_wire / c_wire:.2f} of curl's")
        if args.only in (None, "originals", "limit"):
            root = os.path.join(tmp, "originals")
            paths = make_originals(root, args.originals if args.only != "limit" else 1,
                                   args.original_mib)
        if args.only in (None, "originals"):
            _, e_wire, _ = originals_engine(build, args.latency_ms, root, len(paths), tmp, link)
            _, c_wire, _ = originals_curl(build, args.latency_ms, paths, tmp, link)
            print(f"originals: engine wire rate {e_wire / link:.1%} of the link (goal >= 90%), "
                  f"{e_wire / c_wire:.2f} of curl's")
        if args.only in (None, "limit"):
            limit_root = os.path.join(tmp, "limit-root")
            os.makedirs(limit_root)
            os.link(paths[0], os.path.join(limit_root, "original.jpg"))
            ratio, ping_ms = limited(build, args.latency_ms, limit_root, tmp, link)
            print(f"limit: measured/limit {ratio:.3f} (goal within 5%), ping {ping_ms:.1f} ms")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
