"""The Windows build gives back the memory of a burst of connections once they have all closed.

1,500 clients each send the head of a start request announcing a 1 MiB body and one byte of it, all
held open at once, then close. 20 s later at most the service must hold no more than 4 MiB above what
it held before the burst. The service's resident set is read from /proc of its Wine process.

Run by tools/windows/test-under-wine with the wine_service plugin, like test_windows_service.py.
"""
import os
import resource
import socket
import time

from conftest import HOST, PORT, fresh_service, request, wait_until  # noqa: F401
from wine_service import wine_env

CLIENTS = 1500
BOUND = 4 * 1024 * 1024
SETTLE_SECONDS = 20
HEAD = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n"
        b"Content-Length: 1048576\r\n\r\n{")


def service_pids():
    """The Unix processes of this session's service: Wine shows the Windows command line, and the
    prefix tells it from a service that another run on the machine may have started."""
    prefix = ("WINEPREFIX=" + wine_env()["WINEPREFIX"]).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if b"norvale-helper.exe" not in f.read():
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if prefix in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def settled_resident(pid, seconds=3.0):
    """The resident set once the quiet second after the last connection has passed."""
    time.sleep(seconds)
    return resident_bytes(pid)


def ping():
    status, _, _ = request("GET", "/ping", timeout=10)
    return status == 200


def test_memory_of_closed_connections_goes_back(fresh_service):
    pids = service_pids()
    assert len(pids) == 1, pids
    pid = pids[0]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < CLIENTS + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, CLIENTS + 200), hard))
    # A first round of the same kind, so that what stays for good (thread caches, the first heap
    # growth) is in the baseline rather than counted as kept.
    for rounds in (100, CLIENTS):
        before = settled_resident(pid)
        clients = []
        try:
            for _ in range(rounds):
                sock = socket.create_connection((HOST, PORT), timeout=10)
                sock.sendall(HEAD)
                clients.append(sock)
            # Every head has been read once a request on a new connection is answered after them all.
            assert ping()
            time.sleep(1)
            peak = resident_bytes(pid)
        finally:
            for sock in clients:
                sock.close()
    deadline = time.monotonic() + SETTLE_SECONDS
    after = resident_bytes(pid)
    while after - before > BOUND and time.monotonic() < deadline:
        time.sleep(1)
        after = resident_bytes(pid)
    print(f"resident: {before / 2**20:.1f} MiB before, {peak / 2**20:.1f} MiB with {CLIENTS} open, "
          f"{after / 2**20:.1f} MiB after")
    assert after - before <= BOUND, (before, peak, after)
    assert ping()
