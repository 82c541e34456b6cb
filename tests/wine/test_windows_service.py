"""The Windows service under Wine: service control, core supervision and the console start.

Run by tools/windows/test-under-wine, which builds the Windows sample core
(tools/windows/sample-core.c, the allowed executable) and svc-control, and loads the wine_service
plugin. Where Wine's behaviour differs from Windows', the test checks what Wine does and says so.
"""
import hashlib
import json
import os
import re
import shutil
import socket
import tempfile

import pytest

# Every test here starts a service of its own (fresh_service or WineService): two `sc start`s of one
# service would share one process.
from conftest import (ALLOWED_SHA256, HELPER, HOST, PORT, REFUSAL_HEAD, REFUSAL_TAIL, SAMPLE_CORE,  # noqa: F401
                      fresh_service, request, wait_until)
from wine_service import SERVICE_NAME, WineService, port_accepts, sc_query_state, svc_control, windows_path, wine
from wine_service import status as service_status

CORE = windows_path(SAMPLE_CORE)


def start(arg, path=CORE):
    status, content_type, data = request("POST", "/start", json.dumps({"path": path, "arg": arg}).encode(),
                                         {"Content-Type": "application/json"})
    assert (status, content_type) == (200, "text/plain; charset=utf-8")
    return data.decode()


def stop():
    status, _, data = request("POST", "/stop")
    assert status == 200
    return data.decode()


def logs():
    status, content_type, data = request("GET", "/logs")
    assert (status, content_type) == (200, "text/plain")
    return data.decode()


def logs_become(expected, timeout=20):
    wait_until(lambda: logs() == expected, timeout=timeout)
    return logs()


def core_pid(after_lines=0):
    """The pid that a core started with "pid" wrote, once it is in the log store."""
    assert wait_until(lambda: re.search(r"pid (\d+)\n", logs()[after_lines:]) is not None)
    return int(re.findall(r"pid (\d+)\n", logs())[-1])


def process_state(pid):
    return svc_control("process", str(pid))


# --- started from a console ---------------------------------------------------------------------------

# Wine's text for 1063 is "Service controller connect failed." where Windows says "The service process
# could not connect to the service controller."; the form of the line is what is checked.
DISPATCH_FAILURE = re.compile(
    rb'Error: Winapi\(Os \{ code: 1063, kind: Uncategorized, message: "(?:[^"\\\x00-\x1f]|\\["\\tnr0])+" \}\)\n')


def test_console_start_reports_1063_and_exits_1():
    plain = wine(HELPER)
    with_arguments = wine(HELPER, "--service", "a b", "/start")
    assert plain.returncode == 1
    assert DISPATCH_FAILURE.fullmatch(plain.stderr), plain.stderr
    assert plain.stdout == b""
    assert (with_arguments.returncode, with_arguments.stdout, with_arguments.stderr) == (1, b"", plain.stderr)


# --- service control ------------------------------------------------------------------------------------

# What ControlService reports under Wine for each control; the handler answers 0 to interrogate and
# 120 to everything else. Differences from Windows:
# - user-defined controls (128 to 255) reach the handler, but Wine's ControlService reports success
#   whatever the handler returned, where Windows fails the call with the handler's 120;
# - pause, continue and parameter change are refused by the manager itself (1052,
#   ERROR_INVALID_SERVICE_CONTROL), since the service accepts only stop; Windows does the same;
# - shutdown and pre-shutdown cannot be sent with ControlService: Wine says 87
#   (ERROR_INVALID_PARAMETER).
CONTROLS = [
    (4, "ok"),
    (2, "error 1052"),
    (3, "error 1052"),
    (6, "error 1052"),
    (5, "error 87"),
    (15, "error 87"),
    (128, "ok"),
    (200, "ok"),
    (255, "ok"),
]


def test_controls_change_nothing(fresh_service):
    for control, reported in CONTROLS:
        assert (control, svc_control("control", SERVICE_NAME, str(control))) == (control, reported)
        assert request("GET", "/ping")[2] == ALLOWED_SHA256.encode()
        status = svc_control("status", SERVICE_NAME)
        assert (control, status) == (control, f"state 4 accepts 1 exit 0 pid {fresh_service.pid}")


def test_start_parameters_have_no_effect():
    svc = WineService(args=("--port", "1", "/logs"))
    try:
        svc.wait_ready()
        assert request("GET", "/ping")[2] == ALLOWED_SHA256.encode()
    finally:
        svc.stop()


def test_stop_reports_stopped_ends_the_process_with_0_and_leaves_the_core_running():
    svc = WineService()
    svc.wait_ready()
    assert sc_query_state() == "RUNNING"
    try:
        assert start("pid;sleep:120") == ""
        pid = core_pid()
        assert process_state(pid) == "running"
    finally:
        report = svc.stop()
    # The process ends inside the handler, so the manager's pipe breaks before any answer: sc's
    # ControlService reports 109 (ERROR_BROKEN_PIPE).
    assert report == "stop error 109 exit 0"
    assert not port_accepts()
    # The stopped report went out before the end: the manager lists the service as stopped, without an
    # error and accepting nothing, rather than as a running service whose process has gone.
    assert sc_query_state() == "STOPPED"
    stopped = service_status()
    assert {key: stopped[key] for key in ("state", "accepts", "exit")} == {"state": 1, "accepts": 0, "exit": 0}
    try:
        assert process_state(pid) == "running"
    finally:
        svc_control("kill", str(pid))


def test_listener_failure_ends_the_process():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind((HOST, PORT))
        holder.listen(1)
        WineService(port_is_free=False)
        pid = int(svc_control("status", SERVICE_NAME).split()[-1])
        assert wait_until(lambda: process_state(pid).startswith(("exited", "none")), timeout=30), process_state(pid)
        state = process_state(pid)
        # Winsock's 10048 ends the process with a failure status; under a service the one-line report
        # goes to a standard error nobody reads.
        assert state == "none" or (state.startswith("exited ") and state != "exited 0"), state


# --- core supervision -----------------------------------------------------------------------------------

def test_start_logs_stop(fresh_service):
    assert start("lines:3") == ""
    assert logs_become("line 1\n\nline 2\n\nline 3\n") == "line 1\n\nline 2\n\nline 3\n"
    assert stop() == ""
    assert stop() == ""
    assert logs() == "line 1\n\nline 2\n\nline 3\n"


def test_second_start_terminates_the_first_with_exit_code_1(fresh_service):
    assert start("pid;sleep:120") == ""
    first = core_pid()
    assert start("pid;sleep:120") == ""
    assert wait_until(lambda: len(re.findall(r"pid \d+\n", logs())) == 2)
    second = core_pid()
    assert first != second
    assert process_state(first) in ("exited 1", "none")
    assert process_state(second) == "running"
    assert stop() == ""
    assert process_state(second) in ("exited 1", "none")


def test_core_gets_the_capture_pipe_as_standard_error(fresh_service):
    # The core's standard input and output are duplicates of the service's. On Windows a service has
    # none, so the core gets NULL ("none"); Wine gives service processes character devices for them
    # ("char"). Its standard error is the capture pipe either way, and its standard output is not
    # captured.
    assert start("fds;stdout:not captured") == ""
    assert wait_until(lambda: logs().count("\n") == 5)
    assert re.fullmatch(r"fd 0 (none|char)\n\nfd 1 (none|char)\n\nfd 2 pipe\n", logs()), logs()


@pytest.mark.parametrize("raw,stored", [
    ("616c7068610d0a626574610a", "alpha\n\nbeta\n"),
    ("0a0d0a", "\n\n\n"),
    ("6c617374", "last\n"),
    ("7461696c0d", "tail\r\n"),
    ("610d62630a", "a\rbc\n"),
], ids=["crlf-and-lf", "empty-lines", "no-final-lf", "final-cr", "inner-cr"])
def test_captured_lines(fresh_service, raw, stored):
    assert start("raw:" + raw) == ""
    assert logs_become(stored) == stored


ARGS = ["", "plain", "two words", "tab\there", 'quote"inside', 'space and quote"', "trailing\\",
        "space trailing\\", "space trailing\\\\", 'backslashes\\\\"quote', "\\\\server\\share\\x",
        "caf\u00e9 \u65e5\u672c", "semi;colons"]


@pytest.mark.parametrize("payload", ARGS, ids=range(len(ARGS)))
def test_argument_arrives_intact(fresh_service, payload):
    # The sample core splits its command line with CommandLineToArgvW, the convention the service
    # encodes for, and reports the count and the bytes of the first argument.
    arg = "echo:" + payload
    assert start(arg) == ""
    expected = f"argc 1 hex {arg.encode().hex()}\n"
    assert logs_become(expected) == expected


# --- what a core whose main() comes from the C runtime receives ---------------------------------------
# The sample core's main() comes from the C runtime's ANSI start-up, which reads the command line in the
# system's code page (1252 in a Wine prefix); "ansi-echo" reports the arguments it got there. Wine's C
# runtime builds them from the UTF-16 arguments one by one, so under Wine a look-alike could not split an
# argument even if the service let it through; its GetCommandLineA gives the best-fit line all the same
# ('"x" --injected "y"' for the first case below), and Windows' C runtimes split that line.

def test_an_ansi_core_receives_non_ascii_text_as_its_one_argument(fresh_service):
    arg = "ansi-echo:caf\u00e9 na\u00efve \u00c5"
    assert start(arg) == ""
    expected = f"ansi argc 1 hex {arg.encode().hex()}\n"
    assert logs_become(expected) == expected


def refused_unlaunched(reply):
    """Whether `reply` is the launch failure 87 (ERROR_INVALID_PARAMETER), stored as the only log entry
    and with no core writing after it (the cores here would write their pid at once)."""
    assert re.fullmatch(r".+ \(os error 87\)", reply), reply
    assert not wait_until(lambda: logs() != reply + "\n", timeout=2), logs()
    return True


LOOK_ALIKES = {
    "fullwidth quotation marks": "x\uff02 --injected \uff02y",
    "ideographic space": "x\u3000--injected",
    "fullwidth reverse solidus before the closing quote": "two words\uff3c",
}


@pytest.mark.parametrize("look_alike", LOOK_ALIKES.values(), ids=LOOK_ALIKES.keys())
def test_an_arg_that_best_fits_into_quotes_or_blanks_is_refused_unlaunched(fresh_service, look_alike):
    assert refused_unlaunched(start("pid;ansi-echo:" + look_alike))


def test_a_path_that_best_fits_into_a_quote_is_refused_unlaunched(fresh_service, tmp_path):
    folder = tmp_path / "co\uff02res"
    folder.mkdir()
    core = shutil.copy(SAMPLE_CORE, folder)
    assert refused_unlaunched(start("pid;ansi-echo:x", windows_path(core)))


# --- cores whose names only the "\\?\" form reaches -------------------------------------------------------
# Measured under Wine 8: neither launch can succeed there, whatever the service does. Wine's
# GetFinalPathNameByHandleW drops the trailing dot of "trail." and fails with 234 (ERROR_MORE_DATA) for a
# name past MAX_PATH, and its CreateProcessW refuses both "\\?\" names (3 and 2) even when given them
# directly. On Windows the launch gets past both, and the image comparison then opens the image's name in
# its "\\?\" form (verbatim_name, tested on every platform); strict, so that a Wine that learns either
# fails here and the mark is taken away.
WINE_VERBATIM_LAUNCH = pytest.mark.xfail(strict=True, reason="Wine 8 cannot create a process from these names")


def copied_core(folder):
    folder.mkdir(parents=True)
    return "\\\\?\\" + windows_path(shutil.copy(SAMPLE_CORE, folder))


@WINE_VERBATIM_LAUNCH
def test_a_core_in_a_folder_ending_in_a_dot_starts(fresh_service, tmp_path):
    assert start("lines:1", copied_core(tmp_path / "trail.")) == ""
    assert logs_become("line 1\n") == "line 1\n"


@WINE_VERBATIM_LAUNCH
def test_a_core_at_a_path_longer_than_300_characters_starts(fresh_service, tmp_path):
    path = copied_core(tmp_path / ("a" * 100) / ("b" * 100) / ("c" * 100))
    assert len(path) > 300
    assert start("lines:1", path) == ""
    assert logs_become("line 1\n") == "line 1\n"


def test_nul_in_arg_fails_after_retiring_the_core(fresh_service):
    assert start("pid;sleep:120") == ""
    pid = core_pid()
    assert start("a\u0000b") == "nul byte found in provided data"
    assert process_state(pid) in ("exited 1", "none")
    assert logs().endswith("nul byte found in provided data\n")


@pytest.fixture(scope="module")
def other_file():
    with tempfile.NamedTemporaryFile(suffix=".exe", delete=False) as f:
        f.write(b"MZ not the allowed core")
    yield f.name
    os.unlink(f.name)


@pytest.mark.parametrize("case", ["missing", "directory", "other-content"])
def test_refused_start_leaves_the_running_core(fresh_service, other_file, case):
    assert start("pid;sleep:120") == ""
    pid = core_pid()
    before = logs()
    path, digest = {
        "missing": (windows_path(other_file + ".missing"), ""),
        "directory": (windows_path(os.path.dirname(other_file)), ""),
        "other-content": (windows_path(other_file), hashlib.sha256(open(other_file, "rb").read()).hexdigest()),
    }[case]
    assert start("lines:1", path) == REFUSAL_HEAD + digest + REFUSAL_TAIL + ALLOWED_SHA256 + "."
    assert process_state(pid) == "running"
    assert logs() == before
    assert stop() == ""


def test_relative_path_is_resolved_against_the_current_directory(fresh_service):
    # A Wine service starts in C:\windows\system32, where the sample core is not.
    name = os.path.basename(SAMPLE_CORE)
    assert start("lines:1", name) == REFUSAL_HEAD + REFUSAL_TAIL + ALLOWED_SHA256 + "."


def test_stopping_the_service_closes_the_connections_of_other_clients():
    # A core launched while clients are connected must not hold their sockets: once the service has
    # ended, each client sees the end of its connection even though the core is still running.
    svc = WineService()
    svc.wait_ready()
    clients = []
    pid = None
    try:
        for _ in range(3):
            client = socket.create_connection((HOST, PORT), timeout=10)
            clients.append(client)
            client.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            received = b""
            while not received.endswith(ALLOWED_SHA256.encode()):
                chunk = client.recv(4096)
                assert chunk, received
                received += chunk
        assert start("pid;sleep:120") == ""
        pid = core_pid()
    finally:
        svc.stop()
    try:
        assert process_state(pid) == "running"
        for number, client in enumerate(clients):
            client.settimeout(15)
            try:
                assert client.recv(1) == b"", number
            except ConnectionResetError:
                pass  # closed as well
            except socket.timeout:
                raise AssertionError(f"client {number}: still connected while the core runs") from None
    finally:
        for client in clients:
            client.close()
        if pid is not None:
            svc_control("kill", str(pid))
