#!/usr/bin/python3
"""Side by side with nginx: the release build and Debian's nginx (nginx-light) serving the same /ping.

Both servers run at once on loopback, in one private network namespace of their own (tools/isolated)
when one can be made. nginx gets a prefix of its own in a temporary directory: 2 workers, access_log
off, keepalive_requests 10000000, tcp_nodelay on, and GET /ping answered with the service's own 64-byte
/ping body and content type. nginx 1.22 speaks only HTTP/2 on a plain `listen ... http2` socket, so its
h2c port is a second one; the service takes both protocols on 47890.

Scenarios, run alternately (service then nginx, the order swapped every round) for --rounds rounds of
--duration seconds each:
  a  wrk -t2 -c64       HTTP/1.1 keep-alive
  b  wrk -t2 -c1000     HTTP/1.1 keep-alive
  c  h2load -t2 -c16 -m10   h2c (prior knowledge)
  d  ab -c50            HTTP/1.0, a new connection per request

Per run: req/s and p99 latency as the load generator reports them (h2load's p99 from its per-request
log), and CPU per request: utime+stime from /proc/PID/stat over the run, divided by the requests done
(the service's one process; nginx's master and workers summed). Memory, read from VmRSS: idle (before
any load), with 1,000 idle keep-alive connections (each has had one /ping answered), and 10 s after the
last run. For nginx the RSS is the sum of its workers' (the master holds no connections; pages the
workers share, such as the binary and libraries, count once per worker).

With --nginx-vs-nginx a second nginx, configured the same way, stands in for the service: the spread of
its ratios is the noise of the machine and of this method.

With --syscalls each run also counts the system calls each server makes and the times its threads
were switched out (perf stat on the raw_syscalls:sys_enter tracepoint and the context-switches
event, attached to the server's processes for the run; Debian package linux-perf), and the table
shows both per request. On a virtual machine a switch costs the most of any kernel path a request
takes: each sleep in the event loop and each wake-up is one. Counting costs both servers a little time, so the
other figures of such a run are not comparable with a run without it.

Usage (root or user namespaces for tools/isolated; Debian packages nginx-light, wrk, nghttp2-client,
apache2-utils):
    /usr/bin/python3 bench/vs_nginx.py [--binary out/release/norvale-helper] [--rounds 5]
                                       [--duration 10] [--scenarios abcd] [--nginx-vs-nginx]
                                       [--syscalls]
Not part of the test command. The exit status is 0 when every goal is met.
"""
import argparse
import csv
import hashlib
import importlib.util
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ISOLATED = os.path.join(ROOT, "tools", "isolated")
SAMPLE_CORE = os.path.join(ROOT, "tools", "sample-core", "norvale-sample-core")
DEBIAN_PYTHON = "/usr/bin/python3"
HOST = "127.0.0.1"
NGINX_PORTS = (47891, 47892)        # HTTP/1, h2c
SELF_NGINX_PORTS = (47890, 47893)   # the stand-in for the service with --nginx-vs-nginx
CONTENT_TYPE = "text/plain; charset=utf-8"
IDLE_CONNECTIONS = 1000

SCENARIOS = [
    ("a", "wrk -t2 -c64, HTTP/1.1 keep-alive"),
    ("b", "wrk -t2 -c1000, HTTP/1.1 keep-alive"),
    ("c", "h2load -t2 -c16 -m10, h2c"),
    ("d", "ab -c50, HTTP/1.0, new connection per request"),
]
# The bounds the service is held to, as multiples of the reference's figure: CPU per request per
# scenario (a new connection per request costs the service the hand-over from the accepting thread to a
# worker, a wake-up nginx does not pay), and p99 latency in every scenario but d, whose two hand-offs
# per new connection (accepting thread, then worker) the accept structure requires.
CPU_BOUNDS = {"a": 1.1, "b": 1.2, "c": 0.35, "d": 1.5}
P99_BOUND = 1.2
P99_UNBOUNDED = {"d"}
# Memory 10 s after the load may exceed idle by this much (MiB).
AFTER_LOAD_BOUND = 2.0
TOOLS = {"nginx": "nginx-light", "wrk": "wrk", "h2load": "nghttp2-client", "ab": "apache2-utils"}


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The end-to-end fixture starts the service the way a service manager does (notify socket, READY=1,
# SIGTERM); the soak run already reads /proc the way wanted here.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import conftest as e2e  # noqa: E402
soak = _load("norvale_soak_abuse", os.path.join(ROOT, "tests", "soak", "abuse.py"))


def say(text):
    print(text, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------------
# The two servers


class Service:
    name = "service"

    def __init__(self, binary):
        e2e.HELPER = binary
        self.svc = e2e._start()
        self.port_h1 = e2e.PORT
        self.url_h1 = self.url_h2 = f"http://{HOST}:{e2e.PORT}/ping"
        status, content_type, self.body = e2e.request("GET", "/ping")
        assert status == 200 and content_type == CONTENT_TYPE and len(self.body) == 64, (status, content_type)

    def cpu_pids(self):
        return [self.svc.proc.pid]

    def rss_pids(self):
        return [self.svc.proc.pid]

    def stop(self):
        self.svc.stop()


NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log stderr warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    keepalive_requests 10000000;
    tcp_nodelay on;
    # Debian's build puts its temporary directories under /var/lib/nginx; keep this instance to its prefix.
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen {host}:{h1_port};
        listen {host}:{h2_port} http2;
        location = /ping {{
            default_type "{content_type}";
            return 200 "{body}";
        }}
    }}
}}
"""


class Nginx:
    def __init__(self, name, ports, body):
        self.name = name
        self.prefix = tempfile.TemporaryDirectory(prefix="norvale-bench-nginx-")
        conf = os.path.join(self.prefix.name, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=self.prefix.name, host=HOST, h1_port=ports[0], h2_port=ports[1],
                                      content_type=CONTENT_TYPE, body=body.decode()))
        self.port_h1 = ports[0]
        self.url_h1 = f"http://{HOST}:{ports[0]}/ping"
        self.url_h2 = f"http://{HOST}:{ports[1]}/ping"
        self.proc = subprocess.Popen(["nginx", "-p", self.prefix.name, "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ready = e2e.wait_until(lambda: all(e2e.port_listens(p) for p in ports)
                               and len(e2e.child_pids(self.proc.pid)) == 2)
        if not ready:
            self.stop()
            raise SystemExit(f"{name} did not start: {self.proc.stderr.read().decode(errors='replace')}")

    def workers(self):
        return e2e.child_pids(self.proc.pid)

    def cpu_pids(self):
        return [self.proc.pid] + self.workers()

    def rss_pids(self):
        return self.workers()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.prefix.cleanup()


def cpu_seconds(server):
    return sum(soak.cpu_seconds(pid) for pid in server.cpu_pids())


def rss_mib(server):
    return sum(soak.rss_mib(pid) for pid in server.rss_pids())


# --------------------------------------------------------------------------------------------------
# Load generators: each returns (requests done, req/s, p99 in seconds, errors)

_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def _run(command, timeout):
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    out = done.stdout.decode(errors="replace")
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} exited with {done.returncode}: {out}"
                           f"{done.stderr.decode(errors='replace')}")
    return out


def _need(pattern, text, what):
    found = re.search(pattern, text, re.M)
    if not found:
        raise RuntimeError(f"no {what} in:\n{text}")
    return found


def run_wrk(url, connections, duration, scratch):
    out = _run(["wrk", "-t2", f"-c{connections}", f"-d{duration}s", "--latency", url], duration + 60)
    requests = int(_need(r"^\s*(\d+) requests in", out, "request count").group(1))
    rate = float(_need(r"^Requests/sec:\s*([0-9.]+)", out, "req/s").group(1))
    p99 = _need(r"^\s*99(?:\.000)?%\s+([0-9.]+)(us|ms|s|m)\s*$", out, "p99")
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if socket_errors:
        errors += sum(int(n) for n in socket_errors.groups())
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non_2xx:
        errors += int(non_2xx.group(1))
    return requests, rate, float(p99.group(1)) * _UNITS[p99.group(2)], errors


def run_h2load(url, duration, scratch):
    log = os.path.join(scratch, "h2load.log")
    out = _run(["h2load", "-t2", "-c16", "-m10", "-D", str(duration), "--log-file", log, url], duration + 60)
    rate = float(_need(r"^finished in [0-9.]+m?s, ([0-9.]+) req/s", out, "req/s").group(1))
    counts = _need(r"^requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                   out, "request counts")
    done, _, failed, errored = (int(n) for n in counts.groups())
    non_2xx = _need(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out, "status codes")
    # Per-request log lines: start (us since the epoch), status, microseconds until the response ended.
    with open(log) as f:
        times = sorted(int(line.split("\t")[2]) for line in f if line.strip())
    os.unlink(log)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1e-6 if times else float("nan")
    errors = failed + errored + sum(int(n) for n in non_2xx.groups()[1:])
    return done, rate, p99, errors


def run_ab(url, duration, scratch):
    table = os.path.join(scratch, "ab.csv")
    # -t alone caps the run at 50,000 requests; the -n after it lifts that cap, so the time ends the run.
    out = _run(["ab", "-q", "-r", "-c50", "-t", str(duration), "-n", "100000000", "-e", table, url], duration + 60)
    requests = int(_need(r"^Complete requests:\s*(\d+)", out, "request count").group(1))
    rate = float(_need(r"^Requests per second:\s*([0-9.]+)", out, "req/s").group(1))
    errors = int(_need(r"^Failed requests:\s*(\d+)", out, "failures").group(1))
    non_2xx = re.search(r"^Non-2xx responses:\s*(\d+)", out, re.M)
    if non_2xx:
        errors += int(non_2xx.group(1))
    with open(table) as f:
        rows = {row[0]: row[1] for row in csv.reader(f)}
    os.unlink(table)
    return requests, rate, float(rows["99"]) * 1e-3, errors


def run_scenario(key, server, duration, scratch):
    if key == "a":
        return run_wrk(server.url_h1, 64, duration, scratch)
    if key == "b":
        return run_wrk(server.url_h1, 1000, duration, scratch)
    if key == "c":
        return run_h2load(server.url_h2, duration, scratch)
    return run_ab(server.url_h1, duration, scratch)


class SyscallCount:
    """perf stat counting the system calls and context switches of `pids` (every thread) from now until
    stop()."""

    EVENTS = ("raw_syscalls:sys_enter", "context-switches")

    def __init__(self, pids, scratch):
        self.output = os.path.join(scratch, "perf-stat.csv")
        self.proc = subprocess.Popen(["perf", "stat", "-x", ",", "-o", self.output, "-e", ",".join(self.EVENTS),
                                      "-p", ",".join(str(p) for p in pids)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.3)  # attached before the load starts

    def stop(self):
        """(system calls, context switches)"""
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=30)
        counts = {}
        with open(self.output) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] in self.EVENTS and fields[0].isdigit():
                    counts[fields[2]] = int(fields[0])
        if len(counts) != len(self.EVENTS):
            raise RuntimeError(f"perf stat counted nothing: {err.decode(errors='replace')}")
        return tuple(counts[event] for event in self.EVENTS)


def measured_run(key, server, duration, scratch, count_syscalls=False):
    counter = SyscallCount(server.cpu_pids(), scratch) if count_syscalls else None
    cpu_before = cpu_seconds(server)
    requests, rate, p99, errors = run_scenario(key, server, duration, scratch)
    cpu = cpu_seconds(server) - cpu_before
    syscalls, switches = counter.stop() if counter else (None, None)
    if requests == 0:
        raise RuntimeError(f"{server.name}: no request completed in scenario {key}")
    return {"rate": rate, "p99": p99, "cpu_per_request": cpu / requests, "errors": errors,
            "syscalls_per_request": None if syscalls is None else syscalls / requests,
            "switches_per_request": None if switches is None else switches / requests}


# --------------------------------------------------------------------------------------------------
# Memory


def idle_connections(port, body, count):
    """Opens `count` connections, has one /ping answered on each, and leaves them open and idle."""
    request = f"GET /ping HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    held = []
    try:
        for _ in range(count):
            sock = socket.create_connection((HOST, port), timeout=10)
            held.append(sock)
            sock.sendall(request)
            reply = b""
            while not reply.endswith(body):
                chunk = sock.recv(4096)
                if not chunk:
                    raise RuntimeError(f"port {port}: connection closed after {reply!r}")
                reply += chunk
    except BaseException:
        for sock in held:
            sock.close()
        raise
    return held


def memory_with_connections(servers, body):
    figures = {}
    for server in servers:
        held = idle_connections(server.port_h1, body, IDLE_CONNECTIONS)
        try:
            time.sleep(1.0)
            figures[server.name] = rss_mib(server)
        finally:
            for sock in held:
                sock.close()
    return figures


# --------------------------------------------------------------------------------------------------
# The table


def ratio_text(values, suffix=""):
    return f"{statistics.median(values):.2f}{suffix} [{min(values):.2f}-{max(values):.2f}]"


def latency_text(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} us"


def build_rows(runs, memory, names):
    subject, reference = names
    rows = []   # (figure, subject, reference, ratio, goal, ok or None); a heading has only a figure
    for key, title in SCENARIOS:
        if key not in runs:
            continue
        pairs = runs[key]
        rows.append((f"{key}: {title}",))
        rates = [s["rate"] / r["rate"] for s, r in pairs]
        rows.append(("  req/s (median)", f"{statistics.median(s['rate'] for s, _ in pairs):,.0f}",
                     f"{statistics.median(r['rate'] for _, r in pairs):,.0f}", ratio_text(rates), "", None))
        cpus = [s["cpu_per_request"] / r["cpu_per_request"] for s, r in pairs]
        rows.append(("  CPU per request (median)",
                     f"{statistics.median(s['cpu_per_request'] for s, _ in pairs) * 1e6:.2f} us",
                     f"{statistics.median(r['cpu_per_request'] for _, r in pairs) * 1e6:.2f} us",
                     ratio_text(cpus, "x"), f"<= {CPU_BOUNDS[key]}x", statistics.median(cpus) <= CPU_BOUNDS[key]))
        # Each verdict is on the median of the per-round ratios: a round compares two runs moments apart.
        p99s = [s["p99"] / r["p99"] for s, r in pairs]
        rows.append(("  p99 latency (median)", latency_text(statistics.median(s["p99"] for s, _ in pairs)),
                     latency_text(statistics.median(r["p99"] for _, r in pairs)), ratio_text(p99s, "x"),
                     "" if key in P99_UNBOUNDED else f"<= {P99_BOUND}x ({reference}'s)",
                     None if key in P99_UNBOUNDED else statistics.median(p99s) <= P99_BOUND))
        if pairs[0][0]["syscalls_per_request"] is not None:
            calls = [s["syscalls_per_request"] / r["syscalls_per_request"] for s, r in pairs]
            rows.append(("  system calls per request (median)",
                         f"{statistics.median(s['syscalls_per_request'] for s, _ in pairs):.2f}",
                         f"{statistics.median(r['syscalls_per_request'] for _, r in pairs):.2f}",
                         ratio_text(calls, "x"), "", None))
            switches = [s["switches_per_request"] / max(r["switches_per_request"], 1e-9) for s, r in pairs]
            rows.append(("  context switches per request (median)",
                         f"{statistics.median(s['switches_per_request'] for s, _ in pairs):.2f}",
                         f"{statistics.median(r['switches_per_request'] for _, r in pairs):.2f}",
                         ratio_text(switches, "x"), "", None))
        errors = sum(s["errors"] for s, _ in pairs), sum(r["errors"] for _, r in pairs)
        if any(errors):
            rows.append(("  failed/non-2xx requests (all rounds)", str(errors[0]), str(errors[1]), "", "", None))
    idle, loaded, after = memory["idle"], memory["connections"], memory["after"]
    rows.append(("memory: VmRSS (" + ("service: its one process; nginx" if subject == "service" else "each nginx")
                 + ": the sum of its 2 workers)",))
    rows.append(("  idle", f"{idle[subject]:.1f} MiB", f"{idle[reference]:.1f} MiB",
                 f"{idle[subject] / idle[reference]:.2f}", "<= 4 MiB", idle[subject] <= 4.0))
    grown = {n: loaded[n] - idle[n] for n in names}
    rows.append((f"  {IDLE_CONNECTIONS:,} idle keep-alive connections, over idle",
                 f"+{grown[subject]:.1f} MiB ({grown[subject] * 1024 / IDLE_CONNECTIONS:.1f} KiB each)",
                 f"+{grown[reference]:.1f} MiB ({grown[reference] * 1024 / IDLE_CONNECTIONS:.1f} KiB each)",
                 "", "<= +2 MiB", grown[subject] <= 2.0))
    rows.append((f"  {memory['after_seconds']:g} s after the load ended",
                 f"{after[subject]:.1f} MiB ({after[subject] / idle[subject] - 1:+.0%})",
                 f"{after[reference]:.1f} MiB ({after[reference] / idle[reference] - 1:+.0%})",
                 "", f"<= idle + {AFTER_LOAD_BOUND:g} MiB", after[subject] <= idle[subject] + AFTER_LOAD_BOUND))
    return rows


def print_table(rows, names, header):
    head = ("figure", names[0], names[1], f"{names[0]}/{names[1]} median [min-max]", "goal", "")
    cells = [head] + [row[:5] + ("" if row[5] is None else "PASS" if row[5] else "FAIL",)
                      for row in rows if len(row) > 1]
    widths = [max(len(c[i]) for c in cells) for i in range(6)]
    print(header)
    print("  ".join(f"{h:<{widths[i]}}" for i, h in enumerate(head)).rstrip())
    for row in rows:
        if len(row) == 1:
            print(row[0])
        else:
            cell = row[:5] + ("" if row[5] is None else "PASS" if row[5] else "FAIL",)
            print("  ".join(f"{c:<{widths[i]}}" for i, c in enumerate(cell)).rstrip())


# --------------------------------------------------------------------------------------------------
# The driver


def configure_namespace():
    """Only inside a namespace of our own (tools/isolated): these settings would otherwise be the machine's."""
    ports = ",".join(str(p) for p in (e2e.PORT,) + NGINX_PORTS + SELF_NGINX_PORTS)
    # ab opens a connection per request: tens of thousands per run, so give it every port there is.
    for name, value in (("ip_local_port_range", "1024 65000"), ("ip_local_reserved_ports", ports),
                        ("tcp_tw_reuse", "1")):
        with open(f"/proc/sys/net/ipv4/{name}", "w") as setting:
            setting.write(value)


def nginx_version():
    done = subprocess.run(["nginx", "-v"], capture_output=True)
    return done.stderr.decode().strip().split(": ", 1)[-1]


def measure(opts):
    soak.raise_descriptor_limit()
    if opts.isolated:
        configure_namespace()
    servers = []
    try:
        if opts.nginx_vs_nginx:
            with open(SAMPLE_CORE, "rb") as f:
                body = hashlib.sha256(f.read()).hexdigest().encode()
            servers.append(Nginx("nginx#2", SELF_NGINX_PORTS, body))
        else:
            servers.append(Service(opts.binary))
            body = servers[0].body
        servers.append(Nginx("nginx", NGINX_PORTS, body))
        subject, reference = servers
        names = (subject.name, reference.name)

        time.sleep(1.0)
        memory = {"idle": {s.name: rss_mib(s) for s in servers}}
        memory["connections"] = memory_with_connections(servers, body)
        say("idle RSS " + ", ".join(f"{n} {v:.1f} MiB" for n, v in memory["idle"].items())
            + f"; with {IDLE_CONNECTIONS} idle connections "
            + ", ".join(f"{n} {v:.1f} MiB" for n, v in memory["connections"].items()))

        chosen = [(key, text) for key, text in SCENARIOS if key in opts.scenarios]
        runs = {key: [] for key, _ in chosen}
        with tempfile.TemporaryDirectory(prefix="norvale-bench-") as scratch:
            for round_ in range(opts.rounds):
                order = servers if round_ % 2 == 0 else servers[::-1]
                for key, _ in chosen:
                    result = {}
                    for server in order:
                        result[server.name] = measured_run(key, server, opts.duration, scratch, opts.syscalls)
                        load_ended = time.monotonic()
                        time.sleep(opts.pause)
                    runs[key].append((result[subject.name], result[reference.name]))
                    say(f"round {round_ + 1} {key}: " + ";  ".join(
                        f"{n} {r['rate']:,.0f} req/s, p99 {latency_text(r['p99'])}, "
                        f"{r['cpu_per_request'] * 1e6:.2f} us CPU/req"
                        + (f", {r['syscalls_per_request']:.2f} syscalls/req, "
                           f"{r['switches_per_request']:.2f} switches/req" if opts.syscalls else "")
                        + (f", {r['errors']} errors" if r["errors"] else "")
                        for n, r in result.items()))
        time.sleep(max(0.0, opts.after - (time.monotonic() - load_ended)))
        memory["after"] = {s.name: rss_mib(s) for s in servers}
        memory["after_seconds"] = opts.after
    finally:
        for server in servers:
            server.stop()

    rows = build_rows(runs, memory, names)
    where = "private network namespace" if opts.isolated else "the host's loopback"
    subject_text = "a second nginx" if opts.nginx_vs_nginx else os.path.relpath(opts.binary, ROOT)
    print_table(rows, names, f"{subject_text} vs {nginx_version()} (Debian nginx-light, 2 workers): "
                             f"{opts.rounds} alternating round{'s' if opts.rounds != 1 else ''} of {opts.duration:g} s per run, {where}")
    return 0 if all(row[5] for row in rows if len(row) > 1 and row[5] is not None) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "out", "release", "norvale-helper"))
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds of all four scenarios (5)")
    parser.add_argument("--duration", type=int, default=10, help="seconds per run of one scenario on one server (10)")
    parser.add_argument("--pause", type=float, default=1.0, help="seconds between two runs (1)")
    parser.add_argument("--after", type=float, default=10.0, help="seconds after the load before RSS is read (10)")
    parser.add_argument("--scenarios", default="abcd", help="which scenarios to run, by letter (abcd)")
    parser.add_argument("--nginx-vs-nginx", action="store_true",
                        help="a second nginx in place of the service, to show the noise")
    parser.add_argument("--syscalls", action="store_true",
                        help="count each server's system calls and context switches per request (perf, from linux-perf)")
    # Set by the run that re-starts this script in a namespace of its own. (Whether this one is private
    # cannot always be read from /proc: /proc/1/ns/net may be out of reach even to root in a container.)
    parser.add_argument("--isolated", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    if opts.rounds < 1 or opts.duration < 1:
        parser.error("--rounds and --duration must be at least 1")
    needed = dict(TOOLS, **({"perf": "linux-perf"} if opts.syscalls else {}))
    missing = [f"{tool} ({package})" for tool, package in needed.items() if not shutil.which(tool)]
    if missing:
        parser.error("missing " + ", ".join(missing) + ": apt-get install the Debian packages named")
    if not opts.nginx_vs_nginx and not os.access(opts.binary, os.X_OK):
        parser.error(f"no service executable at {opts.binary} (cmake --preset release && "
                     "cmake --build out/release --target norvale-helper)")

    if not opts.isolated:
        if subprocess.run([ISOLATED, "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            child = subprocess.Popen([ISOLATED, DEBIAN_PYTHON, os.path.abspath(__file__)] + sys.argv[1:] + ["--isolated"],
                                     start_new_session=True)
            try:
                return child.wait()
            except BaseException:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
                raise
        say("tools/isolated cannot make a network namespace here: running on the host's loopback, "
            f"where ports {e2e.PORT}-{SELF_NGINX_PORTS[1]} must be free")
    return measure(opts)


if __name__ == "__main__":
    sys.exit(main())
