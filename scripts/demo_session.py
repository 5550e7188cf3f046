"""Drives the sync engine through a short session as a host would.

Usage: demo_session.py ENGINE_BINARY

Every command sent is printed after "->", every event received after "<-",
and the engine's log records after "log".
"""
import json
import subprocess
import sys
import threading

COMMANDS = [
    {"type": "hello", "id": "1"},
    {"type": "ping", "id": "2"},
    {"type": "sync-everything", "id": "3"},
    {"type": "shutdown", "id": "4"},
]


def main() -> int:
    engine = subprocess.Popen(
        [sys.argv[1]],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )

    def show_log() -> None:
        for line in engine.stderr:
            print("log", line.rstrip("\n"), flush=True)

    log_thread = threading.Thread(target=show_log)
    log_thread.start()

    for command in COMMANDS:
        line = json.dumps(command, separators=(",", ":"))
        print("->", line, flush=True)
        engine.stdin.write(line + "\n")
        engine.stdin.flush()
        if command["type"] == "shutdown":
            break
        answer = engine.stdout.readline()
        print("<-", answer.rstrip("\n"), flush=True)

    engine.stdin.close()
    for rest in engine.stdout:
        print("<-", rest.rstrip("\n"), flush=True)
    status = engine.wait(timeout=30)
    log_thread.join()
    print(f"engine exited with status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())
