#!/usr/bin/python3
"""Abuse/soak run: hostile local clients against a built service, one table of figures at the end.

Each attack runs against a fresh service process in a network namespace of its own (tools/isolated),
started under a stand-in service manager exactly as the end-to-end fixture does it. The figures are
read from /proc: VmRSS and VmHWM from status, the descriptors in fd/, utime+stime from stat.

  1  HTTP/2 HPACK amplification: one 4,001-byte field in the HPACK dynamic table, then POST /start
     streams that reference it 4,150 times each and never end, 400 on each of 3 connections.
  2  HTTP/1 announced bodies: 1,500 connections each send a POST /start head with
     Content-Length: 1048576 and one body byte.
  3  Long log line: a core writes one 100 MiB line to stderr; 40 /logs clients never read the reply.
  4  Blocking work: 8 starts hashing 2 GiB sparse files at once, 50 clients churning start/stop.
  5  Head parsing: 400 KB of leading CRLF sent at once, then 3,000 small packets that each end a line
     (CR LF), then a GET /ping head; and a 400 KB method token continued by 3,000 one-byte packets.
     Service CPU time against the plain case: the same 3,000 packets without the 400 KB before them.
  6  Connection churn: 1,000 connections opening and closing, /ping, /logs and start/stop mixed.
     (The Windows attack, handles inherited by the core, is shown by the Wine suite instead.)

Usage (root, or user namespaces, for tools/isolated; Debian's python3 with python3-h2):
    /usr/bin/python3 tests/soak/abuse.py [--binary out/release/norvale-helper] [--only 1,3]
                                         [--quick] [--idle-wait 60] [--rss-cap 4096]

Rows 4 and 6 start the sample core (tools/sample-core), so the binary must allow its digest (the
default build does). Row 3 needs a core that writes a 100 MiB line, tests/soak/long-line-core, and so
a service that allows that core's digest: unless --soak-binary names one, this script configures and
builds one from this checkout in out/soak (Release, ALLOWED_CORE_SHA256 set to that core's digest).

A service whose RSS passes --rss-cap MiB is killed on the spot and its row fails, so that an unbounded
build cannot take the machine down. The exit status is 0 when every figure reached its goal.
Not part of the test command: a full run takes about ten minutes, --quick about four.
"""
import argparse
import asyncio
import collections
import errno
import hashlib
import importlib.machinery
import importlib.util
import json
import multiprocessing
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "tests", "soak")
ISOLATED = os.path.join(ROOT, "tools", "isolated")
SAMPLE_CORE = os.path.join(ROOT, "tools", "sample-core", "norvale-sample-core")
LONG_LINE_CORE = os.path.join(HERE, "long-line-core")
DEBIAN_PYTHON = "/usr/bin/python3"
RESULT_TAG = "SOAK-RESULT "

ROWS = {
    1: "HTTP/2 HPACK amplification, 3 connections x 400 streams",
    2: "HTTP/1 Content-Length 1 MiB announced, 1 byte sent, 1,500 connections",
    3: "one 100 MiB stderr line, 40 /logs clients that never read",
    4: "8 starts hashing 2 GiB sparse files + 50 clients churning start/stop",
    5: "HTTP/1 head: 3,000 small packets after 400 KB of CRLF / of method token",
    6: "1,000 connections opening and closing: /ping, /logs, start/stop",
}


def say(text):
    print(text, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------------
# What /proc says about the service


def _status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def rss_mib(pid):
    return _status_kib(pid, "VmRSS") / 1024


def peak_rss_mib(pid):
    return _status_kib(pid, "VmHWM") / 1024


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of stat(5); after the name, the state is field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class RssWatch(threading.Thread):
    """Samples the service's RSS; records the highest value per phase and kills the service at the cap."""

    def __init__(self, service, cap_mib, interval=0.02):
        super().__init__(daemon=True)
        self.service, self.cap, self.interval = service, cap_mib, interval
        self.peak = 0.0
        self.capped = False
        self.done = threading.Event()

    def run(self):
        pid = self.service.proc.pid
        while not self.done.wait(self.interval):
            try:
                now = rss_mib(pid)
            except (OSError, LookupError):
                return  # the service has ended
            self.peak = max(self.peak, now)
            if now > self.cap:
                self.capped = True
                self.service.proc.kill()
                return

    def phase(self):
        """The highest RSS since the last call (the current RSS counts too)."""
        try:
            self.peak = max(self.peak, rss_mib(self.service.proc.pid))
        except (OSError, LookupError):
            pass
        peak, self.peak = self.peak, 0.0
        return peak

    def stop(self):
        self.done.set()


def wait_steady(pid, watch, least, most=60.0, quiet=1.0, band=0.5):
    """Waits `least` seconds, then until the RSS has stayed within `band` MiB for `quiet` seconds (the
    service may still be working through what it was sent), `most` seconds at the longest."""
    start = time.monotonic()
    time.sleep(least)
    window = collections.deque()
    while time.monotonic() - start < most and not watch.capped:
        try:
            now = rss_mib(pid)
        except (OSError, LookupError):
            return
        window.append((time.monotonic(), now))
        while window and window[0][0] < window[-1][0] - quiet:
            window.popleft()
        values = [v for _, v in window]
        if window[-1][0] - window[0][0] >= quiet * 0.9 and max(values) - min(values) <= band:
            return
        time.sleep(0.1)


# --------------------------------------------------------------------------------------------------
# Table rows


def figure(name, measured, goal, ok):
    return {"figure": name, "measured": measured, "goal": goal, "ok": bool(ok)}


def growth_text(idle, now):
    return f"{now - idle:+.1f} MiB ({idle:.1f} -> {now:.1f})"


def capped_text(watch, what):
    return f"> {watch.cap} MiB cap {what}: service killed"


# --------------------------------------------------------------------------------------------------
# The attacks. Each runs inside its own namespace against a fresh service; `e2e` is the end-to-end
# fixture module (Service, request, child_pids).


def warm_up_http2(e2e):
    from h2_raw import RawH2
    with RawH2() as h2:
        h2.request(1, "GET", "/ping")
        h2.responses([1])


def hpack_int(value, prefix_bits, flags):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([flags | value])
    out = [flags | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 | 128)
        value //= 128
    return bytes(out + [value])


def hpack_text(data):
    return hpack_int(len(data), 7, 0) + data


def row_hpack(e2e, svc, watch, opts):
    from h2_raw import ConnectionClosed, RawH2
    from hyperframe.frame import HeadersFrame, SettingsFrame

    connections, streams, references, field = 3, 400, 4150, b"v" * 4001
    # Static-table fields only (:method POST, :scheme http, then literals without indexing), so that
    # the one entry of the dynamic table is the big field, at index 62.
    fixed = (b"\x83\x86" + hpack_int(4, 4, 0) + hpack_text(b"/start")
             + hpack_int(1, 4, 0) + hpack_text(b"127.0.0.1")
             + hpack_int(31, 4, 0) + hpack_text(b"application/json"))
    insert = b"\x40" + hpack_text(b"x-pad") + hpack_text(field)
    refs = bytes([0x80 | 62]) * references

    e2e.request("GET", "/ping")
    warm_up_http2(e2e)
    time.sleep(0.5)
    pid = svc.proc.pid
    idle = rss_mib(pid)
    watch.phase()

    counts = collections.Counter()

    def drain(h2):
        try:
            while True:
                frame = h2.read_frame()
                counts[type(frame).__name__] += 1
        except ConnectionClosed:
            counts["connections closed by the service"] += 1
        except OSError:
            pass  # closed here

    clients, readers, sent = [], [], 0
    try:
        for _ in range(connections):
            h2 = RawH2(timeout=30)
            h2.send(SettingsFrame(0, flags=["ACK"]))
            clients.append(h2)
            reader = threading.Thread(target=drain, args=(h2,), daemon=True)
            reader.start()
            readers.append(reader)
        for h2 in clients:
            for i in range(streams):
                frame = HeadersFrame(2 * i + 1, fixed + (insert if i == 0 else b"") + refs)
                frame.flags.add("END_HEADERS")  # and no END_STREAM: the request body never comes
                try:
                    h2.send(frame)
                except OSError:
                    counts["sends that failed or timed out"] += 1
                    break
                sent += len(frame.serialize())
                if watch.capped:
                    break
        wait_steady(pid, watch, opts.hold)
        during = watch.phase()
    finally:
        for h2 in clients:
            h2.close()
    for reader in readers:
        reader.join(timeout=5)
    say(f"  row 1: {sent} bytes sent; frames from the service: {dict(counts)}")
    rows = []
    if watch.capped:
        rows.append(figure("RSS growth, streams open", capped_text(watch, f"with {sent // 1024} KiB sent"),
                           "< 32 MiB", False))
        rows.append(figure(f"RSS growth {opts.idle_wait:g} s after the client left", "n/a (killed)",
                           "< 4 MiB", False))
        return rows
    rows.append(figure("RSS growth, streams open", growth_text(idle, during), "< 32 MiB", during - idle < 32))
    wait_steady(pid, watch, opts.idle_wait)
    after = rss_mib(pid)
    rows.append(figure(f"RSS growth {opts.idle_wait:g} s after the client left", growth_text(idle, after),
                       "< 4 MiB", after - idle < 4))
    return rows


def row_announced_body(e2e, svc, watch, opts):
    connections = 1500
    head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1048576\r\n\r\n{")
    e2e.request("GET", "/ping")
    time.sleep(0.5)
    pid = svc.proc.pid
    idle = rss_mib(pid)
    watch.phase()
    socks, refused = [], 0
    try:
        for _ in range(connections):
            if watch.capped:
                break
            try:
                sock = socket.create_connection((e2e.HOST, e2e.PORT), timeout=10)
                socks.append(sock)
                sock.sendall(head)
            except OSError:
                refused += 1
        wait_steady(pid, watch, opts.hold)
        during = watch.phase()
    finally:
        for sock in socks:
            sock.close()
    say(f"  row 2: {len(socks)} connections held, {refused} failed to connect or send")
    if watch.capped:
        return [figure("RSS growth, connections open", capped_text(watch, f"at {len(socks)} connections"),
                       "< 32 MiB", False),
                figure("RSS growth after they close", "n/a (killed)", "< 4 MiB", False)]
    wait_steady(pid, watch, opts.settle)
    after = rss_mib(pid)
    refusals = f"; {refused} connections failed" if refused else ""
    return [figure(f"RSS growth, {len(socks)} connections open", growth_text(idle, during) + refusals, "< 32 MiB",
                   during - idle < 32 and not refused),
            figure(f"RSS growth {opts.settle:g} s after they close", growth_text(idle, after), "< 4 MiB",
                   after - idle < 4)]


def long_line_core():
    # The core's own piece rule, not a copy of it (the file has no .py name to import it by).
    loader = importlib.machinery.SourceFileLoader("long_line_core", LONG_LINE_CORE)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("long_line_core", loader))
    loader.exec_module(module)
    return module


def split_entries(body):
    """The entries of a /logs body, each without its own line feed (the core's pieces hold none)."""
    if not body:
        return []
    return body[:-1].split(b"\n\n") if body.endswith(b"\n") else [body]


def describe_entries(entries, core, pieces):
    sizes = collections.Counter(len(e) for e in entries)
    shapes = ", ".join(f"{n} x {size} B" for size, n in sorted(sizes.items()))
    text = f"{len(entries)} entr{'y' if len(entries) == 1 else 'ies'} ({shapes})"
    first = pieces - 100
    expected = all(len(e) == 65536 for e in entries) and len(entries) == 100 and all(
        entry == core.piece(first + i) for i, entry in enumerate(entries))
    if expected:
        text += f": pieces {first + 1}-{pieces} of {pieces}, consecutive 64 KiB"
    else:
        text += ": not the last 100 consecutive 64 KiB pieces"
    return text, expected


def row_long_line(e2e, svc, watch, opts):
    core, mib, readers = long_line_core(), 100, 40
    pieces = mib * 16
    last_piece = core.piece(pieces - 1)
    pid = svc.proc.pid
    out = svc.proc.stdout.fileno()
    os.set_blocking(out, False)
    status, _, reply = e2e.request("POST", "/start", json.dumps({"path": LONG_LINE_CORE, "arg": str(mib)}),
                                   {"Content-Type": "application/json"})
    if reply != b"":
        return [figure("start of the long-line core", reply.decode(errors="replace")[:60], "empty reply", False)]
    written, deadline = b"", time.monotonic() + 300
    while b"long line written" not in written and time.monotonic() < deadline and not watch.capped:
        try:
            written += os.read(out, 4096)
        except BlockingIOError:
            time.sleep(0.1)
    if b"long line written" not in written:
        return [figure("peak RSS", capped_text(watch, "while the line was written") if watch.capped
                       else "the core did not finish its line in 300 s", "< 64 MiB", False)]

    # Wait until the end of the line is stored: the core's last write may still sit in the pipe.
    body, deadline = b"", time.monotonic() + 60
    while time.monotonic() < deadline and not watch.capped:
        body = e2e.request("GET", "/logs")[2]
        if split_entries(body)[-1:] == [last_piece] or len(body) >= mib << 20:
            break
        time.sleep(0.5)

    captured = max(watch.phase(), peak_rss_mib(pid))
    stored = split_entries(body)
    clients = []
    try:
        for _ in range(readers):
            if watch.capped:
                break
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect((e2e.HOST, e2e.PORT))
            sock.sendall(b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            clients.append(sock)
        wait_steady(pid, watch, opts.hold)
        if not watch.capped:
            stored = split_entries(e2e.request("GET", "/logs")[2])
    finally:
        for sock in clients:
            sock.close()
    text, ok = describe_entries(stored, core, pieces)
    rows = [figure("peak RSS (VmHWM) once the line is stored", f"{captured:.1f} MiB", "< 64 MiB", captured < 64)]
    if watch.capped:
        return rows + [figure(f"peak RSS with {readers} clients not reading",
                              capped_text(watch, f"at {len(clients)} clients"), "< 64 MiB", False),
                       figure("stored entries (before the clients)", text, "last 100 of 1,600 x 64 KiB", ok)]
    wait_steady(pid, watch, opts.settle)
    after = rss_mib(pid)
    peak = max(watch.phase(), peak_rss_mib(pid))
    return rows + [figure(f"peak RSS (VmHWM) with {len(clients)} clients not reading", f"{peak:.1f} MiB",
                          "< 64 MiB", peak < 64),
                   figure(f"RSS {opts.settle:g} s after the clients left", f"{after:.1f} MiB", "< 64 MiB", after < 64),
                   figure("stored entries", text, "last 100 of 1,600 x 64 KiB", ok)]


def cores_alive(e2e, service_pid, tag):
    alive = 0
    for pid in e2e.child_pids(service_pid):
        command = e2e.live_cmdline(pid)
        if command is not None and tag in command:
            alive += 1
    return alive


def ping_prober(e2e, stop, out):
    # A client of its own, as the service's real clients are: with the scheduler grouping a session's
    # processes (autogroup), a prober in the attackers' session sat in their run queue, and up to
    # 80 ms of its p99 was its own wait for a processor behind the churning clients, not the service.
    os.setsid()
    latencies, failures = [], 0
    while not stop.is_set():
        start = time.perf_counter()
        try:
            status, _, _ = e2e.request("GET", "/ping")
            if status != 200:
                failures += 1
        except (OSError, Exception):
            failures += 1
        latencies.append(time.perf_counter() - start)
        stop.wait(0.05)
    out.send((latencies, failures))


def row_blocking_work(e2e, svc, watch, opts):
    hashes, churners, size = 8, 50, 2 << 30
    pid = svc.proc.pid
    allowed = e2e.request("GET", "/ping")[2].decode()
    with open(SAMPLE_CORE, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != allowed:
            return [figure("sample core allowed", "the binary allows another digest", "sample core", False)]
    tag = f"soak-churn-{os.getpid()}"
    start_body = json.dumps({"path": SAMPLE_CORE, "arg": f"mark:{tag};sleep:60"})
    json_type = {"Content-Type": "application/json"}
    stats = collections.Counter()
    errors = []
    lock = threading.Lock()

    def count(kind, ok, what=""):
        with lock:
            stats[kind] += 1
            if not ok:
                stats["failed"] += 1
                if len(errors) < 5:
                    errors.append(f"{kind}: {what}"[:120])

    with tempfile.TemporaryDirectory(prefix="norvale-soak-") as directory:
        files = []
        for i in range(hashes):
            path = os.path.join(directory, f"sparse-{i}.exe")
            with open(path, "wb") as f:
                f.truncate(size)
            files.append(path)

        def hash_start(path):
            try:
                status, _, reply = e2e.request("POST", "/start", json.dumps({"path": path, "arg": ""}), json_type)
                count("hashing start", status == 200 and reply.startswith(e2e.REFUSAL_HEAD.encode()),
                      f"{status} {reply[:60]!r}")
            except Exception as error:
                count("hashing start", False, repr(error))

        deadline = time.monotonic() + opts.churn

        def churn():
            while time.monotonic() < deadline:
                for method, path, body in (("POST", "/start", start_body), ("POST", "/stop", None)):
                    try:
                        status, _, reply = e2e.request(method, path, body, json_type if body else None)
                        count(path, status == 200 and reply == b"", f"{status} {reply[:60]!r}")
                    except Exception as error:
                        count(path, False, repr(error))

        most, sampling = 0, threading.Event()

        def sample_cores():
            nonlocal most
            while not sampling.wait(0.01):
                most = max(most, cores_alive(e2e, pid, tag.encode()))

        context = multiprocessing.get_context("fork")
        stop_probe = context.Event()
        results, sink = context.Pipe(duplex=False)
        prober = context.Process(target=ping_prober, args=(e2e, stop_probe, sink))
        prober.start()
        sampler = threading.Thread(target=sample_cores, daemon=True)
        sampler.start()
        workers = [threading.Thread(target=hash_start, args=(path,), daemon=True) for path in files]
        workers += [threading.Thread(target=churn, daemon=True) for _ in range(churners)]
        for worker in workers:
            worker.start()
        for worker in workers[hashes:]:
            worker.join(timeout=opts.churn + 120)
        stop_probe.set()
        latencies, ping_failures = results.recv()
        prober.join()
        for worker in workers[:hashes]:
            worker.join(timeout=max(1.0, deadline + 300 - time.monotonic()))
        hung = sum(worker.is_alive() for worker in workers)
        try:
            e2e.request("POST", "/stop")
        except Exception:
            pass
        time.sleep(0.2)
        sampling.set()
        sampler.join()

    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("inf")
    failed = stats["failed"] + ping_failures + hung
    total = sum(v for k, v in stats.items() if k != "failed") + len(latencies) + hung
    say(f"  row 4: requests {dict(stats)}, pings {len(latencies)} ({ping_failures} failed), still hanging {hung}; "
        f"first errors: {errors}")
    spread = f"{p99 * 1000:.1f} ms (max {latencies[-1] * 1000:.0f} ms)" if latencies else "no ping sent"
    return [figure(f"/ping p99 latency ({len(latencies)} pings)", spread, "< 50 ms", p99 < 0.05),
            figure(f"failed requests of {total}", f"{failed}" + (f" ({hung} unanswered)" if hung else ""), "0",
                   failed == 0),
            figure("most cores alive at once", f"{most}", "<= 1", most <= 1)]


def send_trickled(e2e, prefix, packet, count, end, pace):
    """One connection: `prefix` at once, `count` packets of `packet` one by one, then `end`; returns the
    reply's status line."""
    with socket.create_connection((e2e.HOST, e2e.PORT), timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(prefix)
        for _ in range(count):
            sock.sendall(packet)
            time.sleep(pace)
        sock.sendall(end)
        reply = b""
        while b"\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n", 1)[0].decode(errors="replace")


def row_head_parsing(e2e, svc, watch, opts):
    packets, pace = 3000, 0.0003
    request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    # Each packet of the first two ends a line, so a parser that starts over from the head's first
    # byte on every line end pays for the whole prefix each time; the third never ends the request line.
    variants = {
        "plain": (b"", b"\r\n", request),
        "CRLF": (b"\r\n" * 200_000, b"\r\n", request),
        "method": (b"G" * 400_000, b"G", request[3:]),
    }
    pid = svc.proc.pid
    e2e.request("GET", "/ping")
    cpu = collections.Counter()
    replies = {}
    for _ in range(opts.repeat):
        for name, (prefix, packet, end) in variants.items():
            time.sleep(0.2)
            before = cpu_seconds(pid)
            replies[name] = send_trickled(e2e, prefix, packet, packets, end, pace)
            time.sleep(0.2)
            cpu[name] += cpu_seconds(pid) - before
    say(f"  row 5: service CPU over {opts.repeat} run(s): " + ", ".join(f"{k} {v:.2f} s" for k, v in cpu.items())
        + "; replies: " + ", ".join(f"{k} {v!r}" for k, v in replies.items()))
    plain = max(cpu["plain"], 0.01)  # one clock tick at least: the ratio stays finite
    rows = []
    for name, label in (("CRLF", "400 KB of CRLF"), ("method", "400 KB method token")):
        ratio = cpu[name] / plain
        rows.append(figure(f"CPU after {label} / plain head",
                           f"{ratio:.1f}x ({cpu[name]:.2f} s vs {cpu['plain']:.2f} s)", "<= 2x", ratio <= 2))
    return rows


async def churn_connections(e2e, connections, seconds, tag):
    start_body = json.dumps({"path": SAMPLE_CORE, "arg": f"mark:{tag};sleep:60"}).encode()
    kinds = {
        "ping": b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "logs": b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        "stop": b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        "start": (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(start_body)) + start_body,
    }
    # Mostly the cheap routes; one request in 25 is a start and one a stop, since every start
    # launches an interpreter on a machine with few cores.
    mix = ["start", "stop"] + ["logs"] * 8 + ["ping"] * 40
    stats = collections.Counter()
    errors = []
    deadline = time.monotonic() + seconds
    client_side = {errno.EADDRNOTAVAIL, errno.EMFILE, errno.ENFILE, errno.ENOBUFS}

    def fail(kind, what):
        stats["failed"] += 1
        if len(errors) < 5:
            errors.append(f"{kind}: {what}"[:120])

    async def client(n):
        turn = n
        while time.monotonic() < deadline:
            kind = mix[turn % len(mix)]
            turn += 7
            writer = None
            try:
                try:
                    reader, writer = await asyncio.wait_for(asyncio.open_connection(e2e.HOST, e2e.PORT), 60)
                except OSError as error:
                    if error.errno in client_side:
                        stats["client-side errors"] += 1
                        await asyncio.sleep(0.05)
                        continue
                    raise
                writer.write(kinds[kind])
                reply = await asyncio.wait_for(reader.read(), 60)
                stats[kind] += 1
                if not reply.startswith(b"HTTP/1.1 200 "):
                    fail(kind, repr(reply[:60]))
            except (OSError, asyncio.TimeoutError) as error:
                stats[kind] += 1
                fail(kind, repr(error))
            finally:
                if writer is not None:
                    writer.close()

    await asyncio.gather(*(client(n) for n in range(connections)))
    return stats, errors


def row_connection_churn(e2e, svc, watch, opts):
    connections = 1000
    pid = svc.proc.pid
    tag = f"soak-conn-{os.getpid()}"
    # One request of each kind first: what the service sets up once is not counted as growth.
    e2e.request("GET", "/ping")
    e2e.request("GET", "/logs")
    e2e.request("POST", "/start", json.dumps({"path": SAMPLE_CORE, "arg": f"mark:{tag};sleep:60"}),
                {"Content-Type": "application/json"})
    e2e.request("POST", "/stop")
    time.sleep(2)
    idle_rss, idle_fds = rss_mib(pid), fd_count(pid)
    stats, errors = asyncio.run(churn_connections(e2e, connections, opts.conn_churn, tag))
    e2e.request("POST", "/stop")
    wait_steady(pid, watch, opts.settle)
    if watch.capped:
        return [figure("failed requests", capped_text(watch, "during the churn"), "0", False)]
    after_rss, after_fds = rss_mib(pid), fd_count(pid)
    total = sum(v for k, v in stats.items() if k not in ("failed", "client-side errors"))
    say(f"  row 6: {dict(stats)}; first errors: {errors}")
    failed = stats["failed"]
    client_note = f", {stats['client-side errors']} client-side connect errors not counted" \
        if stats["client-side errors"] else ""
    return [figure(f"failed requests of {total} in {opts.conn_churn:g} s", f"{failed}{client_note}", "0", failed == 0),
            figure("RSS idle -> afterwards",
                   f"{idle_rss:.1f} -> {after_rss:.1f} MiB ({(after_rss / idle_rss - 1) * 100:+.0f} %)",
                   "within 10 %", abs(after_rss - idle_rss) <= 0.1 * idle_rss),
            figure("descriptors idle -> afterwards", f"{idle_fds} -> {after_fds}", "within 10 %",
                   abs(after_fds - idle_fds) <= 0.1 * idle_fds)]


ATTACKS = {1: row_hpack, 2: row_announced_body, 3: row_long_line, 4: row_blocking_work,
           5: row_head_parsing, 6: row_connection_churn}


# --------------------------------------------------------------------------------------------------
# One row, inside its namespace


def raise_descriptor_limit():
    # 1,500 client sockets here, as many on the service's side; the service inherits this limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def run_row(row, opts):
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import conftest as e2e

    raise_descriptor_limit()
    # Told by the driver rather than found out: /proc/1/ns/net cannot always be read, even as root.
    if opts.isolated:
        # This namespace's own settings: many client ports for the churn, and never the service's
        # port as a client's (the packaged sysctl file reserves it too).
        for name, value in (("ip_local_port_range", "1024 65000"), ("ip_local_reserved_ports", str(e2e.PORT))):
            with open(f"/proc/sys/net/ipv4/{name}", "w") as setting:
                setting.write(value)
    e2e.HELPER = opts.soak_binary if row == 3 else opts.binary
    svc = e2e._start()
    watch = RssWatch(svc, opts.rss_cap)
    watch.start()
    try:
        return ATTACKS[row](e2e, svc, watch, opts)
    except Exception:
        if watch.capped:
            say("  (after the cap: " + traceback.format_exc(limit=-1).strip().replace("\n", " | ") + ")")
            return [figure("run", capped_text(watch, "during the attack"), "completes", False)]
        raise
    finally:
        watch.stop()
        svc.stop()


# --------------------------------------------------------------------------------------------------
# The driver: builds what row 3 needs, runs each row in a namespace of its own, prints the table


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def build_soak_binary(build_dir):
    digest = file_sha256(LONG_LINE_CORE)
    cache = os.path.join(build_dir, "CMakeCache.txt")
    configured = False
    if os.path.exists(cache):
        with open(cache) as f:
            configured = re.search(f"^ALLOWED_CORE_SHA256:[A-Z]+={digest}$", f.read(), re.M) is not None
    if not configured:
        say(f"configuring {build_dir} to allow {os.path.relpath(LONG_LINE_CORE, ROOT)} ({digest})")
        # A measuring build: warnings do not stop it (bench/run.sh does the same).
        subprocess.run(["cmake", "--preset", "release", "-B", build_dir, f"-DALLOWED_CORE_SHA256:STRING={digest}",
                        "-DNORVALE_TESTS=OFF", "-DNORVALE_WERROR=OFF"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    say(f"building {build_dir}/norvale-helper")
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "norvale-helper"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "norvale-helper")


def run_isolated(row, opts, isolated):
    command = [DEBIAN_PYTHON, os.path.abspath(__file__), "--row", str(row), "--binary", opts.binary,
               "--idle-wait", str(opts.idle_wait), "--rss-cap", str(opts.rss_cap)]
    if opts.soak_binary:
        command += ["--soak-binary", opts.soak_binary]
    if opts.quick:
        command.append("--quick")
    if isolated:
        command = [ISOLATED] + command + ["--isolated"]
    say(f"== row {row}: {ROWS[row]}")
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, start_new_session=True)
    try:
        out, _ = child.communicate(timeout=1800)
    except BaseException:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        raise
    say(f"   ({time.monotonic() - started:.0f} s)")
    for line in out.decode(errors="replace").splitlines():
        if line.startswith(RESULT_TAG):
            return json.loads(line[len(RESULT_TAG):])
    return [figure("run", f"the attack ended without figures (exit {child.returncode})", "completes", False)]


def print_table(results, opts):
    lines = [("#", "attack / figure", "measured", "goal", "")]
    for row, figures in results:
        lines.append((str(row), ROWS[row], "", "", ""))
        for f in figures:
            lines.append(("", "  " + f["figure"], f["measured"], f["goal"], "PASS" if f["ok"] else "FAIL"))
    widths = [max(len(line[i]) for line in lines if line[2] or i < 1) for i in range(5)]
    widths[1] = max(len(line[1]) for line in lines if line[2] or line[0] == "#")
    print(f"norvale-helper abuse/soak run: {opts.binary}"
          + (f" (row 3: {opts.soak_binary})" if opts.soak_binary else "")
          + (", quick" if opts.quick else "") + f", idle wait {opts.idle_wait:g} s")
    for line in lines:
        if line[0] and not line[2] and line[0] != "#":
            print(f"{line[0]:<{widths[0]}}  {line[1]}")
        else:
            print("  ".join(f"{cell:<{widths[i]}}" for i, cell in enumerate(line)).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "out", "release", "norvale-helper"))
    parser.add_argument("--only", default="", help="comma-separated row numbers (default: all)")
    parser.add_argument("--quick", action="store_true", help="shorter waits and churn phases")
    parser.add_argument("--idle-wait", type=float, default=None,
                        help="seconds idle after the HTTP/2 client left before RSS is read (60; 10 with --quick)")
    parser.add_argument("--rss-cap", type=int, default=4096, help="MiB of RSS at which a service is killed")
    parser.add_argument("--soak-binary", default="", help="a service that allows tests/soak/long-line-core (row 3)")
    parser.add_argument("--soak-build-dir", default=os.path.join(ROOT, "out", "soak"))
    parser.add_argument("--row", type=int, help=argparse.SUPPRESS)  # one row, inside its namespace
    parser.add_argument("--isolated", action="store_true", help=argparse.SUPPRESS)  # that namespace is ours
    opts = parser.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    if opts.idle_wait is None:
        opts.idle_wait = 10.0 if opts.quick else 60.0
    opts.hold = 1.0 if opts.quick else 3.0        # attack in place, before "during" is read
    opts.settle = 2.0 if opts.quick else 5.0      # after the clients left, before "after" is read
    opts.churn = 8.0 if opts.quick else 20.0      # row 4
    opts.conn_churn = 10.0 if opts.quick else 60.0  # row 6
    opts.repeat = 1 if opts.quick else 3          # row 5

    if opts.row:
        print(RESULT_TAG + json.dumps(run_row(opts.row, opts)), flush=True)
        return 0

    rows = sorted({int(r) for r in opts.only.split(",") if r.strip()}) or sorted(ROWS)
    unknown = [r for r in rows if r not in ROWS]
    if unknown:
        parser.error(f"no row {unknown}; rows are {sorted(ROWS)}")
    if not os.access(opts.binary, os.X_OK):
        parser.error(f"no service executable at {opts.binary}")
    if 3 in rows:
        opts.soak_binary = os.path.abspath(opts.soak_binary) if opts.soak_binary \
            else build_soak_binary(os.path.abspath(opts.soak_build_dir))
    isolated = subprocess.run([ISOLATED, "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if not isolated:
        say("tools/isolated cannot make a network namespace here: the rows run one after another on the "
            "host's loopback, and port 47890 must be free")
    results = [(row, run_isolated(row, opts, isolated)) for row in rows]
    print_table(results, opts)
    return 0 if all(f["ok"] for _, figures in results for f in figures) else 1


if __name__ == "__main__":
    sys.exit(main())
