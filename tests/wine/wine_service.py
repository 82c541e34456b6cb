"""The Windows build under Wine: Wine's own Service Control Manager starts and stops the service.

Used in two ways:
- as a pytest plugin (`-p wine_service`): for the whole session it makes a fresh Wine prefix in a
  temporary directory, keeps one ordinary Wine process alive in it (Wine ends service processes once
  the last ordinary Wine process has exited), and registers the service there with
  `sc create NorvaleHelperService binpath= <exe> type= own start= demand`;
- as the `Service` of tests/e2e/conftest.py when NORVALE_WINE is set, so that the shared end-to-end
  tests start the service with `sc start` and stop it with a stop control.

Environment: NORVALE_HELPER (the .exe), NORVALE_SVC_CONTROL (tools/windows/svc-control.c built),
and optionally NORVALE_WINE_PREFIX (a prefix to reuse instead of a fresh one).
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

SERVICE_NAME = "NorvaleHelperService"
HOST = "127.0.0.1"
PORT = 47890

_session = {}


def wine_env():
    env = dict(os.environ)
    env["WINEPREFIX"] = _session.get("prefix") or os.environ["NORVALE_WINE_PREFIX"]
    env["WINEDEBUG"] = "-all"
    # A fresh prefix would otherwise look for Mono and Gecko, which nothing here needs.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    env.pop("NOTIFY_SOCKET", None)
    return env


def wine(*args, timeout=120):
    """Runs a Windows program under Wine in the session's prefix; returns the CompletedProcess.

    The output goes through files, not pipes: a wineserver or services.exe that this call happens to
    start inherits the descriptors and would hold a pipe open long after the program has ended.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(["wine", *args], env=wine_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())


def windows_path(unix_path):
    """The Windows name of a Unix path, as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def processes_with(token):
    """The Unix processes whose command line carries `token` (Wine shows the Windows command line)."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if token.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


# svc-control's commands that only look; asking again changes nothing.
_QUERIES = ("process", "status", "version")


def svc_control(*args):
    """Runs tools/windows/svc-control.exe; returns its standard output, stripped."""
    done = wine(os.environ["NORVALE_SVC_CONTROL"], *args, timeout=60)
    if done.returncode != 0 and not done.stdout and not done.stderr and args[0] in _QUERIES:
        # svc-control writes a line on every path it can fail on, so a failure without a word is Wine's
        # (seen once, with status 1, right after a service process had ended), not the answer. A query
        # is simply asked again; the first failure stays in the message if the second fails too.
        first = done
        time.sleep(1)
        done = wine(os.environ["NORVALE_SVC_CONTROL"], *args, timeout=60)
        assert done.returncode == 0, (args, first, done)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stdout.decode().strip()


def port_accepts():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def status():
    """The service's status as {"state", "accepts", "exit", "pid"} (integers)."""
    words = svc_control("status", SERVICE_NAME).split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}


def sc_query_state():
    """The state `sc query` shows for the service, by name ("RUNNING", "STOPPED", ...)."""
    done = wine("sc", "query", SERVICE_NAME)
    assert done.returncode == 0, done
    found = re.search(r"^\s*STATE\s*:\s*\d+\s+(\w+)", done.stdout.decode(errors="replace"), re.MULTILINE)
    assert found, done.stdout
    return found.group(1)


def _start_keeper():
    # An ordinary Wine process for the whole session; it ends when its standard input closes.
    _session["keeper"] = subprocess.Popen(["wine", "cmd", "/c", "pause"], env=wine_env(), stdin=subprocess.PIPE,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _end_keeper():
    keeper = _session.pop("keeper", None)
    if keeper is not None:
        keeper.stdin.close()
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()


def restart_wine():
    """What Wine has of a reboot: every process of the prefix ends (the service's without a stop), and a
    new session starts, whose service manager starts the services marked for automatic start."""
    _end_keeper()
    subprocess.run(["wineserver", "-k"], env=wine_env(), capture_output=True, timeout=60)
    subprocess.run(["wineserver", "-w"], env=wine_env(), timeout=300, check=True)
    _start_keeper()


def set_up_prefix(register_service=True):
    """A fresh prefix (or NORVALE_WINE_PREFIX) with the keeper running; with register_service, the
    service registered by hand for NORVALE_HELPER, as the end-to-end tests want it."""
    prefix = os.environ.get("NORVALE_WINE_PREFIX")
    if not prefix:
        _session["tmp"] = tempfile.mkdtemp(prefix="norvale-wine-")
        prefix = os.path.join(_session["tmp"], "prefix")
    _session["prefix"] = prefix
    env = wine_env()
    subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=300, check=True)
    # The first wineserver must be gone before the keeper starts: services registered while the
    # prefix's first services.exe shuts down are lost to the next one.
    subprocess.run(["wineserver", "-w"], env=env, timeout=300, check=True)
    _start_keeper()
    if not register_service:
        return
    done = wine("sc", "create", SERVICE_NAME, "binpath=", windows_path(os.environ["NORVALE_HELPER"]),
                "type=", "own", "start=", "demand")
    assert done.returncode == 0, done
    assert wait_until(lambda: svc_control("status", SERVICE_NAME).startswith("state 1 ")), "service not registered"


def tear_down_prefix():
    _end_keeper()
    if "prefix" in _session:
        subprocess.run(["wineserver", "-k"], env=wine_env(), capture_output=True, timeout=60)
    tmp = _session.pop("tmp", None)
    if tmp:
        shutil.rmtree(tmp, ignore_errors=True)


def pytest_configure(config):
    set_up_prefix()


def pytest_unconfigure(config):
    tear_down_prefix()


class WineService:
    """The service process, started by Wine's Service Control Manager (same interface as the Linux one)."""

    def __init__(self, extra_env=None, args=(), port_is_free=True):
        assert not extra_env, "the service's environment is Wine's services.exe's, not the test's"
        # A second start of a running service would not start a second process; the tests' services
        # come one after another.
        assert not port_is_free or not port_accepts(), "something already serves 127.0.0.1:47890"
        self.stop_report = None
        self.start = wine("sc", "start", SERVICE_NAME, *args)

    def wait_ready(self):
        assert wait_until(lambda: status()["state"] == 4), ("never running", self.start)
        assert wait_until(port_accepts), "service reported running but never accepted on 127.0.0.1:47890"
        self.pid = status()["pid"]

    def stop(self):
        """Sends the stop control and waits for the process; returns svc-control's report."""
        if self.stop_report is None:
            self.stop_report = svc_control("stop", SERVICE_NAME)
            wait_until(lambda: not port_accepts(), timeout=10)
        return self.stop_report
