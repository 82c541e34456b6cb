"""The service host: dispatch, the running report, and the stop control, as the service manager sees them."""
import ctypes
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import uuid

import pytest

from conftest import (ALLOWED_SHA256, HELPER, HOST, PORT, SAMPLE_CORE, Service, child_pids,
                      port_listens, run_as_service, wait_until)

NOT_A_SERVICE = (b'Error: Winapi(Os { code: 1063, kind: Uncategorized, message: '
                 b'"The service process could not connect to the service controller." })\n')

ARGUMENT_SETS = [
    pytest.param([], id="no arguments"),
    pytest.param(["--help"], id="--help"),
    pytest.param(["NorvaleHelperService", "-k", "stop", "\u00fcml\u00e4ut", ""], id="assorted arguments"),
]


def run_without_service_manager(args, notify_socket=None):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    if notify_socket is not None:
        env["NOTIFY_SOCKET"] = notify_socket
    return subprocess.run([HELPER, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=10)


@pytest.mark.parametrize("args", ARGUMENT_SETS)
def test_started_outside_a_service_manager_writes_one_line_and_exits_1(args):
    done = run_without_service_manager(args)
    assert done.stderr == NOT_A_SERVICE
    assert done.stdout == b""
    assert done.returncode == 1
    assert not port_listens()


def _run_with_stderr(kind):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    if kind == "pipe nobody reads":
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            return subprocess.run([HELPER], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=write_end, timeout=10).returncode
        finally:
            os.close(write_end)
    if kind == "full device":
        with open("/dev/full", "wb") as full:
            return subprocess.run([HELPER], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=full, timeout=10).returncode
    if kind == "closed":
        return subprocess.run([HELPER], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              preexec_fn=lambda: os.close(2), timeout=10).returncode
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["pipe nobody reads", "full device", "closed"])
def test_error_line_that_cannot_be_written_still_exits_1(kind):
    # A broken pipe in particular must be a failed write, not the end of the process by SIGPIPE.
    assert _run_with_stderr(kind) == 1


@pytest.fixture
def scratch():
    with tempfile.TemporaryDirectory(prefix="norvale-host-") as directory:
        yield directory


def _notify_value(label, directory, keep):
    """NOTIFY_SOCKET naming something other than a datagram socket that takes connections."""
    path = os.path.join(directory, "notify")
    if label == "empty":
        return ""
    if label == "relative path":
        return "notify"
    if label == "nothing there":
        return path
    if label == "directory":
        return directory
    if label == "regular file":
        open(path, "w").close()
        return path
    if label == "stream socket":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(1)
        keep.append(sock)
        return path
    if label == "datagram socket closed":
        socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).bind(path)  # closed again at once; the file stays
        return path
    if label == "abstract name unbound":
        return "@norvale-host-" + uuid.uuid4().hex
    raise AssertionError(label)


@pytest.mark.parametrize("label", ["empty", "relative path", "nothing there", "directory", "regular file",
                                   "stream socket", "datagram socket closed", "abstract name unbound"])
def test_notify_socket_that_is_not_a_datagram_socket_is_no_service_manager(label, scratch):
    keep = []
    try:
        done = run_without_service_manager([], notify_socket=_notify_value(label, scratch, keep))
    finally:
        for sock in keep:
            sock.close()
    assert done.stderr == NOT_A_SERVICE
    assert done.stdout == b""
    assert done.returncode == 1
    assert not port_listens()


def _request(method, path, body=None, headers=None):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def test_running_is_reported_before_the_address_is_bound():
    # With the port held by someone else the bind fails and ends the process; the running report
    # has gone out all the same, since it comes first.
    assert not port_listens()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        # Connections an earlier service closed first linger in TIME_WAIT on this port; like the
        # service's own listener, the holder binds through them. Listening, it still keeps the
        # service out.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((HOST, PORT))
        holder.listen(1)
        done = run_as_service()
    assert done.returncode != 0
    assert b"(os error 10048)" in done.stderr
    assert len(done.notifications) == 1
    assert done.notifications[0].split("\n")[0] == "READY=1"


def _terminate(service):
    """SIGTERM, the stop control; returns the exit code."""
    service.proc.send_signal(signal.SIGTERM)
    return service.proc.wait(timeout=10)


@pytest.mark.parametrize("args", ARGUMENT_SETS)
def test_under_a_service_manager_reports_ready_serves_and_stops_with_0(args):
    service = Service(args=args)
    try:
        datagram = service.notify.recv(4096).decode()
        lines = datagram.split("\n")
        assert lines[0] == "READY=1", datagram
        assert all(line.startswith("STATUS=") for line in lines[1:]), datagram
        # Running is reported before the address is bound; the port follows shortly after.
        assert wait_until(port_listens), \
            "READY=1 arrived but nothing listens on 127.0.0.1:47890" + service.exit_report()
        assert _request("GET", "/ping") == (200, ALLOWED_SHA256.encode())
        assert _terminate(service) == 0
        # The stop's one report, the stand-in's SERVICE_STOPPED, sent before the process ended; then
        # nothing more.
        service.notify.settimeout(0.2)
        assert service.notify.recv(4096).decode() == "STOPPING=1\nSTATUS=Stopped"
        with pytest.raises(socket.timeout):
            service.notify.recv(4096)
        assert service.proc.stdout.read() == b""
        assert service.proc.stderr.read() == b""
        assert wait_until(lambda: not port_listens(), timeout=5)
    finally:
        service.stop()


def _state(pid):
    """The process's state letter (R, S, T, Z, ...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def _alive(pid):
    return _state(pid) not in ("Z", "X", None)


def _become_subreaper():
    # Orphans of the service come to this process, so that the test can reap the core it kills.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def test_stop_while_a_core_runs_ends_the_service_and_leaves_the_core_running():
    _become_subreaper()
    service = Service()
    core = None
    try:
        service.wait_ready()
        marker = "mark:host-e2e-" + uuid.uuid4().hex
        argument = f"{marker};lines:3;sleep:120"
        status, body = _request("POST", "/start", body=json.dumps({"path": SAMPLE_CORE, "arg": argument}),
                                headers={"Content-Type": "application/json"})
        assert (status, body) == (200, b"")
        assert wait_until(lambda: b"line 3\n" in _request("GET", "/logs")[1]), _request("GET", "/logs")
        cores = [pid for pid in child_pids(service.proc.pid) if marker in open(f"/proc/{pid}/cmdline").read()]
        assert len(cores) == 1, cores
        core = cores[0]
        with open(f"/proc/{core}/environ", "rb") as environ:
            assert not any(e.startswith(b"NOTIFY_SOCKET=") for e in environ.read().split(b"\0")), \
                "the service manager's channel leaked into the core"

        assert _terminate(service) == 0
        # Whatever the service did to the core happened before it ended. A fatal signal it sent is
        # either done (a zombie) or pending, and then the kernel drops a stop signal: so the core
        # stops only if nothing is on its way to end it.
        os.kill(core, signal.SIGSTOP)
        assert wait_until(lambda: _state(core) in ("T", "Z", "X", None))
        assert _state(core) == "T", "the stop control took the core with it"
        assert service.proc.stderr.read() == b""
    finally:
        service.stop()
        if core is not None and _alive(core):
            os.kill(core, signal.SIGKILL)
            try:
                os.waitpid(core, 0)
            except ChildProcessError:
                pass  # not ours to reap after all
