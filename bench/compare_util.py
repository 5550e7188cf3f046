"""What the side-by-side comparison scripts under bench/ share: running tools,
timing them by the CPU time of child processes, and reading render_bench."""
import re
import resource
import subprocess
import time


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def report(label, cpu, wall):
    print(f"{label:<15} cpu {cpu:7.1f} ms  wall {wall:7.1f} ms  per image")


def measure(label, commands, images):
    """Runs the commands one after another; returns (cpu ms, wall ms) per image."""
    cpu0, wall0 = children_cpu(), time.monotonic()
    for cmd in commands:
        run(cmd)
    cpu = (children_cpu() - cpu0) * 1000 / images
    wall = (time.monotonic() - wall0) * 1000 / images
    report(label, cpu, wall)
    return cpu, wall


def warm(files):
    """Reads every file once, so no tool pays for the page cache."""
    for f in files:
        with open(f, "rb") as fh:
            fh.read()


def bench_time(pin, bench, work, files):
    """render_bench time over the files in one process: (cpu ms, wall ms) per image."""
    out = subprocess.run(pin + [bench, "time", work, *files], check=True,
                         capture_output=True, text=True).stdout
    m = re.search(r"mean cpu ([\d.]+) ms wall ([\d.]+) ms", out)
    return float(m.group(1)), float(m.group(2))


def bench_memory(pin, bench, work, file):
    """render_bench memory: its one line about one job's peak memory."""
    return subprocess.run(pin + [bench, "memory", work, file], check=True,
                          capture_output=True, text=True).stdout.strip()


def start_configured_engine(engine, data_dir, env=None):
    """Starts the engine and configures it without a service (previews only).

    Gives the process and a function that sends one command to it; the
    configure's answer has been read.
    """
    import json
    proc = subprocess.Popen([engine], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)

    def send(cmd):
        proc.stdin.write(json.dumps(cmd) + "\n")
        proc.stdin.flush()

    send({"type": "configure", "id": "c", "data": {"dataDir": data_dir}})
    for line in proc.stdout:
        if json.loads(line).get("id") == "c":
            break
    return proc, send
