"""Shared fixtures: start the real service executable the way a service manager would, and talk to it."""
import http.client
import os
import signal
import socket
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


def request(method, path, body=None, headers=None, timeout=60):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()
    finally:
        conn.close()


def port_accepts(host=HOST, port=PORT):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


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

    def exit_report(self):
        """What the service said, if it has ended: a sanitizer report or a fatal line shows up here."""
        if self.proc.poll() is None:
            return ""
        return f"; the service exited with {self.proc.returncode}: {self.proc.stderr.read().decode(errors='replace')}"

    def wait_ready(self):
        try:
            data = self.notify.recv(4096).decode()
        except socket.timeout:
            raise AssertionError("no READY=1 from the service" + self.exit_report()) from None
        self.notifications.append(data)
        assert "READY=1" in data.split("\n"), data
        assert wait_until(port_accepts), \
            "service reported ready but never accepted on 127.0.0.1:47890" + self.exit_report()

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
        for pid in cores:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.notify.close()
        self.tmp.cleanup()
        # The port is free again once the listener is gone; later tests rely on it.
        wait_until(lambda: not port_accepts(), timeout=5)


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
    assert not port_accepts(), "another service is still serving on 127.0.0.1:47890"
    service = Service()
    try:
        service.wait_ready()
    except BaseException:
        service.stop()
        raise
    return service


@pytest.fixture(scope="module")
def service():
    """One service process for a whole test module."""
    svc = _start()
    yield svc
    svc.stop()


@pytest.fixture
def fresh_service():
    """A service process of its own for one test (empty core slot and log store)."""
    svc = _start()
    yield svc
    svc.stop()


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
