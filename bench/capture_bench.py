"""Capture throughput: the sample core writes one million 40-byte lines to its standard error as fast
as it can, (a) under the service, which captures them into the log store, and (b) into a plain pipe
drained by `cat > /dev/null` (and, for reference, by `dd bs=8192`). The core times its own writes and reports them on its standard output
(the service's own standard output, which is not captured); the wall time runs from the launch (the
POST /start) until the last line is in the store (until cat has read everything).

Usage, inside a private network namespace (port 47890):
    tools/isolated /usr/bin/python3 bench/capture_bench.py <norvale-helper> <sample core>
"""
import http.client
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LINES = 1_000_000
RUNS = 5
LAST_LINE = "flood line %028d\n" % (LINES - 1)


def core_write_seconds(text):
    found = re.findall(r"flood %d lines \d+ bytes ([0-9.]+) s" % LINES, text)
    assert found, text
    return float(found[-1])


def baseline(core, drain):
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        proc = subprocess.Popen([core, "flood:%d" % LINES], stdout=out, stderr=subprocess.PIPE)
        cat = subprocess.Popen(drain, stdin=proc.stderr, stdout=subprocess.DEVNULL)
        proc.stderr.close()
        proc.wait()
        cat.wait()
        wall = time.perf_counter() - start
        out.seek(0)
        return core_write_seconds(out.read().decode()), wall


def call(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", 47890, timeout=60)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        reply = conn.getresponse()
        return reply.read().decode()
    finally:
        conn.close()


def wait_for_port():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", 47890), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit("the service did not start listening")


def under_service(helper, core, out, run):
    # The store still ends with the last run's last line; push a line of this run's own first.
    separator = "run %d\n" % run
    assert call("POST", "/start", json.dumps({"path": core, "arg": "raw:" + separator.encode().hex()}).encode()) == ""
    while not call("GET", "/logs").endswith(separator):
        time.sleep(0.005)
    reports = out.seek(0, os.SEEK_END)
    start = time.perf_counter()
    reply = call("POST", "/start", json.dumps({"path": core, "arg": "flood:%d" % LINES}).encode())
    assert reply == "", reply
    while not call("GET", "/logs").endswith(LAST_LINE):
        time.sleep(0.005)
    wall = time.perf_counter() - start
    # The core reports after its last write returned, which may be a moment after the store has it.
    deadline = time.monotonic() + 30
    while True:
        out.seek(reports)
        text = out.read().decode()
        if re.search(r"flood %d lines" % LINES, text) or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    call("POST", "/stop")
    return core_write_seconds(text), wall


def main():
    helper, core = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # The service runs only under a service manager: play that part with a notify socket of our own.
    notify_dir = tempfile.TemporaryDirectory(prefix="norvale-bench-")
    notify_path = os.path.join(notify_dir.name, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    env = dict(os.environ, NOTIFY_SOCKET=notify_path)
    # dd with 8 KiB blocks reads the pipe in the service's read size and does nothing with the data:
    # a reference for what that read size alone costs.
    results = {"service": [], "pipe to cat": [], "pipe to dd 8k": []}
    with tempfile.TemporaryFile() as out:
        service = subprocess.Popen([helper], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, env=env)
        try:
            notify.settimeout(10)
            assert b"READY=1" in notify.recv(4096), "the service did not report itself running"
            wait_for_port()
            for run in range(RUNS):  # alternate, so that machine load hits both alike
                results["pipe to cat"].append(baseline(core, ["cat"]))
                results["pipe to dd 8k"].append(baseline(core, ["dd", "bs=8192", "status=none"]))
                results["service"].append(under_service(helper, core, out, run))
        finally:
            service.kill()
            service.wait()
            notify.close()
            notify_dir.cleanup()
    print("%-14s %18s %18s" % ("", "core writes (s)", "launch to end (s)"))
    medians = {}
    for name, runs in results.items():
        writes = statistics.median(r[0] for r in runs)
        walls = statistics.median(r[1] for r in runs)
        medians[name] = (writes, walls)
        print("%-14s %18.3f %18.3f   runs: %s" % (name, writes, walls,
                                                 ", ".join("%.3f/%.3f" % r for r in runs)))
    print("service / pipe to cat: core writes %.3f, launch to end %.3f (medians of %d runs)" % (
        medians["service"][0] / medians["pipe to cat"][0], medians["service"][1] / medians["pipe to cat"][1], RUNS))


if __name__ == "__main__":
    main()
