"""Shared fixtures: start the real service executable the way a service manager would, and talk to it."""
import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

HOST = "127.0.0.1"
PORT = 47890
HELPER = os.environ.get("NORVALE_HELPER", "")
SAMPLE_CORE = os.environ.get("NORVALE_SAMPLE_CORE", "")
ALLOWED_SHA256 = os.environ.get("NORVALE_ALLOWED_SHA256", "")


REFUSAL_HEAD = "The SHA256 hash of the program requesting execution is: "
REFUSAL_TAIL = ". The helper program only allows execution of applications with the SHA256 hash: "
# Whether the service under test was built with NORVALE_PROTECTED_CORE, and the head of its refusal.
PROTECTED_CORE = os.environ.get("NORVALE_PROTECTED_CORE", "").upper() in ("ON", "1", "TRUE", "YES")
UNPROTECTED_HEAD = "Refused to start a core that someone other than an administrator could change: "


def request(method, path, body=None, headers=None, timeout=60):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()
    finally:
        conn.close()


def start_text(path, arg, timeout=60):
    """POST /start; the reply's text, which must come as a plain-text 200."""
    status, content_type, data = request("POST", "/start", json.dumps({"path": path, "arg": arg}).encode(),
                                         {"Content-Type": "application/json"}, timeout=timeout)
    assert status == 200 and content_type.startswith("text/plain"), (status, content_type)
    return data.decode()


def logs_text():
    status, _, data = request("GET", "/logs")
    assert status == 200
    return data.decode()


_TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
               "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN",
               "0B": "CLOSING"}


def _address(field):
    """An address of /proc/net/tcp or tcp6 ("0100007F:B7D2": each 32-bit word of the address in the
    host's byte order, then the port) as text."""
    address, port = field.split(":")
    words = [int(address[i:i + 8], 16) for i in range(0, len(address), 8)]
    family = socket.AF_INET if len(words) == 1 else socket.AF_INET6
    return f"{socket.inet_ntop(family, struct.pack(f'={len(words)}I', *words))}:{int(port, 16)}"


def sockets_on_port(port=PORT):
    """The TCP sockets of this network namespace bound to local port `port`, as (state, local, remote,
    inode) tuples; the inode names the socket in /proc/<pid>/fd."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                lines = list(rows)[1:]
        except FileNotFoundError:
            continue  # no IPv6 here
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                found.append((_TCP_STATES.get(fields[3], fields[3]), _address(fields[1]), _address(fields[2]),
                              int(fields[9])))
    return found


def port_listens(port=PORT):
    """Whether a socket listens on `port`, read from the kernel's table rather than tried with a connect.

    A connect is no probe for a port that nothing may hold: 47890 lies in Linux's default range of
    ephemeral ports, so a connect made while nothing listens may be given 47890 as its own port and
    meet itself (TCP's simultaneous open). It then succeeds as if a service answered, and once closed
    the socket stays in TIME_WAIT for a minute, bound to the port without SO_REUSEADDR: every service
    started meanwhile fails its bind with EADDRINUSE."""
    return any(state == "LISTEN" for state, *_ in sockets_on_port(port))


def port_report(port=PORT):
    """What holds `port` in this network namespace, for failure messages: each socket with its state,
    addresses and the processes that have it open."""
    sockets = sockets_on_port(port)
    if not sockets:
        return f"nothing holds port {port}"
    holders = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    holders.setdefault(int(target[8:-1]), set()).add(int(pid))
        except OSError:
            continue  # gone meanwhile, or not ours to look at
    return f"port {port} is held by: " + "; ".join(
        f"{state} {local} -> {remote}" + (f" (pids {sorted(holders[inode])})" if inode in holders else "")
        for state, local, remote, inode in sockets)


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def live_cmdline(pid):
    """The command line of process `pid`, or None when it is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None
    return None if state == "Z" else cmdline


def child_pids(pid):
    """The processes whose parent is `pid` (for the service: the core it runs, if any)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                found += [int(child) for child in children.read().split()]
    except OSError:
        pass  # gone meanwhile
    return found


def _sanitizer_options():
    """Options that make a sanitizer's first report end the service (builds without one ignore them);
    the report is then on its standard error, which exit_report shows. Options the caller set win."""
    ours = {
        "ASAN_OPTIONS": "halt_on_error=1:detect_leaks=1",
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
        "TSAN_OPTIONS": "halt_on_error=1:second_deadlock_stack=1",
    }
    return {name: options + (":" + os.environ[name] if os.environ.get(name) else "")
            for name, options in ours.items()}


class Service:
    """The service process under a stand-in service manager (the notify protocol)."""

    def __init__(self, extra_env=None, args=()):
        assert HELPER, "NORVALE_HELPER must name the service executable (ctest sets it)"
        self.tmp = tempfile.TemporaryDirectory(prefix="norvale-e2e-")
        self.notify_path = os.path.join(self.tmp.name, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.notify.settimeout(10)
        env = dict(os.environ)
        env.update(_sanitizer_options())
        env["NOTIFY_SOCKET"] = self.notify_path
        env.update(extra_env or {})
        self.proc = subprocess.Popen([HELPER, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.notifications = []
        self.stopped = False
        # Set by stop(): why the process's end was not the clean one a stop asks for, or "".
        self.unclean_end = ""
        self._stderr = None

    def stderr(self):
        """Everything the service wrote on its standard error; call once it has ended."""
        if self._stderr is None:
            self._stderr = self.proc.stderr.read().decode(errors="replace")
        return self._stderr

    def exit_report(self):
        """What the service said, if it has ended: a sanitizer report or a fatal line shows up here."""
        if self.proc.poll() is None:
            return ""
        return f"; the service exited with {self.proc.returncode}: {self.stderr().rstrip()}"

    def wait_ready(self):
        try:
            data = self.notify.recv(4096).decode()
        except socket.timeout:
            raise AssertionError("no READY=1 from the service" + self.exit_report()) from None
        self.notifications.append(data)
        assert "READY=1" in data.split("\n"), data
        # Running is reported before the bind: the listener follows, or the process ends (a failed bind
        # ends it with a line on its standard error).
        wait_until(lambda: port_listens() or self.proc.poll() is not None)
        assert port_listens() and self.proc.poll() is None, \
            "service reported ready but never listened on 127.0.0.1:47890" + self.exit_report() + "; " + port_report()

    def stop(self):
        # A stop leaves a running core alive (as it must); the cores of this service are killed here
        # afterwards so that one test's core does not outlive it.
        cores = []
        if self.proc.poll() is None:
            cores = child_pids(self.proc.pid)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.unclean_end = "the service did not end within 10 s of SIGTERM" + self.exit_report()
            else:
                if self.proc.returncode != 0:
                    self.unclean_end = "the service did not stop cleanly" + self.exit_report()
        elif not self.stopped:
            self.unclean_end = "the service ended before it was stopped" + self.exit_report()
        self.stopped = True
        for pid in cores:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.notify.close()
        self.tmp.cleanup()
        # The listener closed with the process, reaped above; one that a child had inherited would
        # still listen, and the next service's check names its holder.
        wait_until(lambda: not port_listens(), timeout=5)


def run_as_service(args=(), timeout=20):
    """Runs the service under a notify socket until it ends by itself (a fatal error).

    Returns the CompletedProcess, with the datagrams the service sent as `notifications`."""
    with tempfile.TemporaryDirectory(prefix="norvale-e2e-") as directory:
        path = os.path.join(directory, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
            notify.bind(path)
            env = dict(os.environ, NOTIFY_SOCKET=path)
            done = subprocess.run([HELPER, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=timeout)
            notify.setblocking(False)
            done.notifications = []
            while True:
                try:
                    done.notifications.append(notify.recv(4096).decode())
                except BlockingIOError:
                    break
    return done


if os.environ.get("NORVALE_WINE"):
    # The Windows build under Wine's Service Control Manager (tools/windows/test-under-wine).
    from wine_service import WineService as Service  # noqa: E402,F811


def _start():
    # A second service could not bind and would die quietly while the first one answers in its place.
    assert not port_listens(), "another service is still serving on 127.0.0.1:47890: " + port_report()
    service = Service()
    try:
        service.wait_ready()
    except BaseException:
        service.stop()
        raise
    return service


def _finish(svc):
    """Stops the service; a crash during the test or a sanitizer's report (which ends the process with
    a status of its own) fails it, even when every request of the test had been answered."""
    svc.stop()
    problem = getattr(svc, "unclean_end", "")  # the Wine build's service manager reports its own
    assert not problem, problem


@pytest.fixture(scope="module")
def service():
    """One service process for a whole test module."""
    svc = _start()
    yield svc
    _finish(svc)


@pytest.fixture
def fresh_service():
    """A service process of its own for one test (empty core slot and log store)."""
    svc = _start()
    yield svc
    _finish(svc)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test shows the state of its service: a refused connection is explained by the service's
    end (its status and standard error) or by what holds the port."""
    report = (yield).get_result()
    if not report.failed:
        return
    for value in getattr(item, "funcargs", {}).values():
        if isinstance(value, Service) and hasattr(value, "exit_report"):
            state = value.exit_report().removeprefix("; ") or "the service is running"
            report.sections.append(("service", state + "\n" + port_report()))


def raw_exchange(data: bytes, read_until_close=True, timeout=5.0) -> bytes:
    """Send raw bytes on a new connection and return everything read until the peer closes."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as sock:
        sock.sendall(data)
        chunks = []
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                if read_until_close:
                    raise
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)
