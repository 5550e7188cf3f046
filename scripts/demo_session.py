"""Drives the sync engine through a short session against the local photo service.

Usage: demo_session.py BUILD_DIR SAMPLE_PHOTOS_DIR

It starts build/photo-service, copies the sample photos into a fresh folder,
points the engine at it with a watermark, and tells what happens: files
found, previews made, uploads with a running count, a live rename that the
engine recognises as a move, the final counts, and the delivery of the
full-resolution originals behind the uploaded photos. Everything the engine
and the service wrote stays under BUILD_DIR/demo for a person to look at.
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import queue

TOKEN = "demo-token"
ALBUM, FOLDER = "summer-trip", "day-1"


def start_service(build, store_dir):
    service = subprocess.Popen(
        [os.path.join(build, "photo-service"), "--token", TOKEN, "--port", "0",
         "--store-dir", store_dir, "--quiet"],
        stdout=subprocess.PIPE, text=True)
    url = service.stdout.readline().strip()
    if not url.startswith("http://127.0.0.1:"):
        sys.exit("the photo service did not start")
    return service, url


class Engine:
    """The engine as a child process: commands in, events out, logs kept aside."""

    def __init__(self, binary, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def send(self, command):
        line = json.dumps(command, separators=(",", ":"), ensure_ascii=False)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return line

    def next(self, timeout):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        self.send({"type": "shutdown"})
        self.proc.stdin.close()
        return self.proc.wait(timeout=60)


def describe(event, state):
    """One readable line for an event, or None for events not worth a line."""
    kind, data = event["type"], event.get("data", {})
    name = data.get("relPath", "")
    if kind == "file.discovered":
        return f"  found      {name} ({data['size'] // 1024} KB)"
    if kind == "file.moved":
        return f"  moved      {data['from']} -> {data['to']} (keeps remote photo {data['photoId']})"
    if kind == "file.removed":
        return f"  removed    {name}"
    if kind == "preview.generated" and data.get("playbackPath"):
        return (f"  preview    {name}: {data['width']}x{data['height']} poster frame with watermark;"
                f" playable MP4 ({data['durationMs']} ms) at {data['playbackPath']}")
    if kind == "preview.generated":
        return f"  preview    {name}: {data['width']}x{data['height']} JPEG with watermark"
    if kind == "video.progress":
        stage, percent = data["stage"], data["percent"]
        if stage in ("transcode", "upload") and percent not in (0, 99):
            return None  # one line per stage is enough here
        return f"  video      {name}: {stage} {percent}%"
    if kind == "video.not_playable":
        return f"  no video   {name}: {data.get('reason', '')}"
    if kind in ("preview.failed", "unsupported_format"):
        return f"  no preview {name}: {data.get('reason', 'format not supported')}"
    if kind == "upload.complete":
        return (f"  uploaded   {name} as {data['photoId']}"
                f"  [{state.get('uploaded', 0) + 1}/{state.get('found', '?')}]")
    if kind == "upload.failed":
        return f"  FAILED     {name}: {data['code']}: {data['reason']}"
    if kind == "upload.progress":
        state.update(data)
        return None
    if kind == "scan.complete":
        return f"scan complete: {data['count']} media files under {data['root']}"
    if kind == "original.complete":
        return f"  original   {name} delivered to {data['photoId']}"
    if kind == "original.failed":
        return f"  FAILED     original of {name}: {data['code']}: {data['reason']}"
    if kind in ("quota_exceeded", "auth_expired", "error"):
        return f"  {kind}: {json.dumps(data)}"
    return None


def follow(engine, state, until, timeout):
    """Prints events until `until(event, state)` holds or nothing comes for `timeout` s."""
    while True:
        event = engine.next(timeout)
        if event is None:
            return False
        line = describe(event, state)
        if line:
            print(line, flush=True)
        if until(event, state):
            return True


def main():
    build, samples, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    demo = os.path.join(build, "demo")
    shutil.rmtree(demo, ignore_errors=True)
    photos, data, store = (os.path.join(demo, d) for d in ("photos", "data", "service-store"))
    os.makedirs(data)
    shutil.copytree(samples, photos, ignore=shutil.ignore_patterns("LICENSE", "*.md"))
    for sample in extra:  # single files beside the folder (a phone photo, a video clip)
        shutil.copy(sample, photos)
    old = time.time() - 3600  # settled files: no waiting for copies to finish
    for name in os.listdir(photos):
        os.utime(os.path.join(photos, name), (old, old))

    service, url = start_service(build, store)
    engine = Engine(os.path.join(build, "sync-engine"), os.path.join(demo, "engine-log.jsonl"))
    state = {}
    try:
        print(f"local photo service at {url}; engine started")
        print("-> " + engine.send({"type": "hello", "id": "1"}))
        print("<- " + json.dumps(engine.next(30), ensure_ascii=False))
        print("-> " + engine.send({"type": "configure", "id": "2", "data": {
            "dataDir": data, "apiBaseUrl": url, "accessToken": TOKEN,
            "ffmpegPath": shutil.which("ffmpeg") or "", "ffprobePath": shutil.which("ffprobe") or ""}}
        ).replace(TOKEN, "***"))
        print("<- " + json.dumps(engine.next(30)))
        print("-> " + engine.send({"type": "watch", "id": "3", "data": {
            "path": photos, "albumId": ALBUM, "folderId": FOLDER,
            "watermarkText": "\u00a9 Demo Studio", "watermarkPosition": "corner"}}))

        def all_done(event, st):
            return (event["type"] == "upload.progress" and st.get("found")
                    and st["uploaded"] + st["failed"] >= st["found"]
                    and st.get("pendingPlayback", 0) == 0)

        if not follow(engine, state, all_done, 120):
            print("(stopped waiting: no event for two minutes)")

        src = os.path.join(photos, "Landscape_3.jpg")
        dst_dir = os.path.join(photos, "renamed")
        os.makedirs(dst_dir)
        print("\nrenaming Landscape_3.jpg to renamed/Sunset.jpg while the engine runs:")
        os.rename(src, os.path.join(dst_dir, "Sunset.jpg"))
        follow(engine, state, lambda e, st: e["type"] == "file.moved", 30)

        print(f"\nfinal counts: found {state.get('found')}, uploaded {state.get('uploaded')}, "
              f"duplicates {state.get('duplicates')}, failed {state.get('failed')}")

        print("\ndelivering the full-resolution originals of the uploaded photos:")
        print("-> " + engine.send({"type": "deliver", "id": "4", "data": {"root": photos}}))
        answer = engine.next(30)
        while answer is not None and answer.get("id") != "4":  # background events come first
            answer = engine.next(30)
        print("<- " + json.dumps(answer))
        expected = answer.get("data", {}).get("count", 0) if answer else 0
        delivered = {"n": 0, "ended": 0}

        def all_delivered(event, st):
            if event["type"] in ("original.complete", "original.failed"):
                delivered["ended"] += 1
                delivered["n"] += event["type"] == "original.complete"
            return delivered["ended"] >= expected

        if expected and not follow(engine, state, all_delivered, 120):
            print("(stopped waiting: no event for two minutes)")
        print(f"originals delivered: {delivered['n']} of {expected}")
        status = engine.stop()
        print(f"engine exited with status {status}")
    finally:
        service.terminate()
        service.wait(timeout=30)

    received = sorted(os.path.join(r, f) for r, _, fs in os.walk(store) for f in fs)
    originals = [p for p in received if os.path.basename(p).startswith("original-")]
    print(f"\nthe service received {len(received)} files ({len(originals)} of them originals); "
          f"look at them in {store}, e.g.")
    playable = [p for p in received if os.path.basename(p) == "playback.mp4"]
    for p in dict.fromkeys(received[:3] + originals[:1] + playable[:1]):
        print("  " + p)
    print(f"engine log: {os.path.join(demo, 'engine-log.jsonl')}")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
