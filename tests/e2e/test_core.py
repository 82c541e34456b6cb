"""Core supervision through the real service: verification, start/stop/replace, capture and the log store.

The sample core (NORVALE_SAMPLE_CORE) is the allowed executable; its argument is a list of steps
("mark:<x>;lines:3;sleep:60", see the script). Every core started here carries a marker of its own, so
the test can find it among the machine's processes through /proc.
"""
import hashlib
import http.client
import json
import os
import resource
import shutil
import socket
import stat
import tempfile
import threading
import time

import pytest

from conftest import (ALLOWED_SHA256, HOST, PORT, REFUSAL_HEAD, REFUSAL_TAIL, SAMPLE_CORE, child_pids, live_cmdline,
                      request, wait_until)


def start(path, arg, timeout=60):
    arg = arg.replace("mark:e2e-", "mark:e2e-" + RUN)
    body = json.dumps({"path": path, "arg": arg}).encode()
    status, _, data = request("POST", "/start", body, {"Content-Type": "application/json"}, timeout=timeout)
    assert status == 200
    return data.decode()


def stop():
    status, _, data = request("POST", "/stop")
    assert status == 200
    return data.decode()


def logs():
    status, content_type, data = request("GET", "/logs")
    assert status == 200 and content_type == "text/plain"
    return data.decode()


def refusal(digest):
    return REFUSAL_HEAD + digest + REFUSAL_TAIL + ALLOWED_SHA256 + "."


# Unique to this test run, so that runs side by side on one machine do not count each other's cores.
RUN = f"{os.getpid()}-"


def processes_with(marker):
    """Pids of live (not zombie) processes whose command line contains `marker`."""
    marker = marker.replace("mark:e2e-", "mark:e2e-" + RUN)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        cmdline = live_cmdline(name)
        if cmdline is not None and marker.encode() in cmdline:
            found.append(int(name))
    return found


def the_core(svc, marker):
    """The pid of the service's one core, once its command line carries `marker`; fails unless it is
    the only process that does. The start's reply comes once the core's exec can no longer fail, and
    the kernel fills the command line in a moment later, while it builds the new image: until then
    the core is the service's child but shows no marker."""
    cores = child_pids(svc.proc.pid)
    assert len(cores) == 1, cores
    core = cores[0]
    full = marker.replace("mark:e2e-", "mark:e2e-" + RUN)
    assert wait_until(lambda: full.encode() in (live_cmdline(core) or b"")), (core, live_cmdline(core))
    assert processes_with(marker) == [core]
    return core


def entries(text):
    """The log body split back into its entries (each ends with LF; entries are joined by one LF)."""
    assert text == "" or text.endswith("\n")
    return [] if text == "" else [e + "\n" for e in text[:-1].split("\n\n")]


@pytest.fixture
def svc(fresh_service):
    """A service of its own (empty slot and store); its core is stopped afterwards, since ending the
    service leaves a running core running."""
    yield fresh_service
    try:
        stop()
    except OSError:
        pass


def test_start_logs_stop(svc):
    assert start(SAMPLE_CORE, "mark:e2e-basic;lines:3;sleep:60") == ""
    the_core(svc, "mark:e2e-basic")
    assert wait_until(lambda: logs() == "line 1\n\nline 2\n\nline 3\n"), logs()
    assert stop() == ""
    assert processes_with("mark:e2e-basic") == []
    assert logs() == "line 1\n\nline 2\n\nline 3\n", "a stop clears nothing"


def test_second_start_replaces_the_first(svc):
    assert start(SAMPLE_CORE, "mark:e2e-replace-1;sleep:60") == ""
    assert start(SAMPLE_CORE, "mark:e2e-replace-2;sleep:60") == ""
    # The old core has been terminated and waited for before the reply.
    assert processes_with("mark:e2e-replace-1") == []
    the_core(svc, "mark:e2e-replace-2")


def test_concurrent_starts_leave_exactly_one_core(svc):
    replies = []
    threads = [threading.Thread(target=lambda i=i: replies.append(start(SAMPLE_CORE, f"mark:e2e-race-{i};sleep:60")))
               for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert replies == [""] * 4
    # The service's only child: each start reaped the core before it.
    the_core(svc, "mark:e2e-race-")


def test_stop_without_a_core_and_twice(svc):
    assert stop() == ""
    assert stop() == ""
    assert start(SAMPLE_CORE, "mark:e2e-stop-twice;sleep:60") == ""
    assert stop() == ""
    assert stop() == ""
    assert processes_with("mark:e2e-stop-twice") == []


def test_stop_after_the_core_ended_on_its_own(svc):
    before = logs()
    assert start(SAMPLE_CORE, "mark:e2e-ends;exit:3") == ""
    # Ended and reaped, not merely without a marker yet: the stop finds the record of a core that the
    # service has already waited for.
    assert wait_until(lambda: child_pids(svc.proc.pid) == [])
    assert stop() == ""
    assert logs() == before, "the failing termination leaves no trace"


def state_of(pid):
    """The state letter of /proc/<pid>/stat ("Z" for a zombie), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def test_a_core_that_ends_on_its_own_is_reaped_without_a_start_or_stop(svc):
    assert start(SAMPLE_CORE, "mark:e2e-reaped;exit:3") == ""
    # Its end, seen from here as a zombie, or as no child at all once the service has reaped it.
    assert wait_until(lambda: all(state_of(core) in ("Z", None) for core in child_pids(svc.proc.pid)))
    assert wait_until(lambda: child_pids(svc.proc.pid) == [], timeout=3), \
        f"children of the service 3 s after the core ended: {[(c, state_of(c)) for c in child_pids(svc.proc.pid)]}"
    # The record stayed: the stop retires it as usual, its termination and wait failing unseen.
    before = logs()
    assert stop() == ""
    assert logs() == before


@pytest.fixture
def other_file():
    with tempfile.TemporaryDirectory(prefix="norvale-e2e-") as tmp:
        path = os.path.join(tmp, "other")
        with open(path, "wb") as f:
            f.write(b"abc")
        yield path


@pytest.mark.parametrize("case", ["missing", "directory", "other digest", "relative missing", "NUL in path"])
def test_refused_start_changes_nothing(svc, other_file, case):
    path, digest = {
        "missing": ("/nonexistent/norvale-core", ""),
        "directory": (os.path.dirname(other_file), ""),
        "other digest": (other_file, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
        "relative missing": ("no-such-dir/norvale-sample-core", ""),
        "NUL in path": (SAMPLE_CORE + "\u0000", ""),
    }[case]
    assert start(SAMPLE_CORE, "mark:e2e-keeps-running;lines:1;sleep:60") == ""
    assert wait_until(lambda: logs().endswith("line 1\n"))
    core = the_core(svc, "mark:e2e-keeps-running")
    before = logs()
    assert start(path, "mark:e2e-refused") == refusal(digest)
    assert the_core(svc, "mark:e2e-keeps-running") == core
    assert processes_with("mark:e2e-refused") == []
    assert logs() == before


def test_relative_path_is_resolved_against_the_current_directory(svc):
    # The service was started from this process's directory.
    relative = os.path.relpath(SAMPLE_CORE)
    assert not os.path.isabs(relative)
    assert start(relative, "mark:e2e-relative;sleep:60") == ""
    the_core(svc, "mark:e2e-relative")


def test_nul_in_arg_fails_after_retiring_the_core(svc):
    assert start(SAMPLE_CORE, "mark:e2e-before-nul;sleep:60") == ""
    text = "nul byte found in provided data"
    assert start(SAMPLE_CORE, "mark:e2e-nul\u0000x") == text
    assert entries(logs())[-1] == text + "\n"
    assert processes_with("mark:e2e-before-nul") == []
    assert processes_with("mark:e2e-nul") == []


@pytest.mark.parametrize("arg", [
    "",
    "two  spaces and\ttab",
    'quotes " inside "and" out"',
    'backslash\\ before \\"quote\\\\" and at end\\\\',
    "caf\u00e9 \u20ac \U0001F600",
])
def test_argument_arrives_intact(svc, arg):
    full = "echo:" + arg
    assert start(SAMPLE_CORE, full) == ""
    expected = "argc 1 hex " + full.encode().hex() + "\n"
    assert wait_until(lambda: logs().endswith(expected)), logs()[-300:]


@pytest.mark.parametrize("raw, stored", [
    (b"alpha\r\nbeta\n", ["alpha\n", "beta\n"]),
    (b"\n\r\nx\n", ["\n", "\n", "x\n"]),
    (b"first\nno line feed at the end", ["first\n", "no line feed at the end\n"]),
    (b"ends in CR\r", ["ends in CR\r\n"]),
    (b"lone\rCR\n", ["lone\rCR\n"]),
    (b"ok\nbad \xff\xfe line\nstill captured\n", ["ok\n", "bad \ufffd\ufffd line\n", "still captured\n"]),
    (b"surrogate \xed\xa0\x80 and truncated \xe2\x82\nafter\n", ["surrogate \ufffd\ufffd\ufffd and truncated \ufffd\n", "after\n"]),
], ids=["crlf", "empty lines", "last without lf", "last ends in cr", "lone cr", "invalid utf-8", "maximal subparts"])
def test_captured_lines(svc, raw, stored):
    assert start(SAMPLE_CORE, "raw:" + raw.hex()) == ""
    expected = "\n".join(stored)
    assert wait_until(lambda: logs() == expected), repr(logs())


def test_the_store_keeps_the_last_hundred(svc):
    assert start(SAMPLE_CORE, "lines:101") == ""
    expected = "\n".join(f"line {i}\n" for i in range(2, 102))
    assert wait_until(lambda: logs() == expected), logs()[:100]


def test_standard_output_is_never_captured(svc):
    assert start(SAMPLE_CORE, "stdout:not for the store;lines:1") == ""
    assert wait_until(lambda: logs() == "line 1\n")
    assert "not for the store" not in logs()


def test_core_without_execute_permission_is_a_logged_launch_failure(svc):
    with tempfile.TemporaryDirectory(prefix="norvale-e2e-") as tmp:
        copy = os.path.join(tmp, "core-copy")
        shutil.copyfile(SAMPLE_CORE, copy)  # same digest, no execute bit
        os.chmod(copy, stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)
        assert start(SAMPLE_CORE, "mark:e2e-before-denied;sleep:60") == ""
        before = entries(logs())
        text = "Access is denied. (os error 5)"
        assert start(copy, "mark:e2e-denied") == text
        after = entries(logs())
        assert after == before + [text + "\n"]
        # The slot is empty: the previous core was retired before the launch was tried.
        assert processes_with("mark:e2e-before-denied") == []
        assert stop() == ""
        assert entries(logs()) == after


def test_a_long_line_is_stored_as_consecutive_entries_of_64_kib(svc):
    size = 3 * 65536 + 3392
    assert start(SAMPLE_CORE, f"long:{size};lines:1") == ""
    assert wait_until(lambda: logs().endswith("line 1\n")), logs()[-200:]
    parts = entries(logs())
    assert [len(p) for p in parts] == [65537, 65537, 65537, 3393, 7]
    assert "".join(p[:-1] for p in parts[:-1]) == ("0123456789" * (size // 10 + 1))[:size]


def test_a_reply_larger_than_the_socket_takes_at_once_arrives_whole_to_a_slow_reader(svc):
    # 100 entries of 64 KiB: more than a loopback socket's send buffer ever grows to, so most of the
    # reply is written only as the client makes room.
    assert start(SAMPLE_CORE, f"long:{100 * 65536};lines:1") == ""
    assert wait_until(lambda: logs().endswith("line 1\n")), logs()[-200:]
    expected = logs().encode()
    assert len(expected) > 6_000_000
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    with sock:
        sock.settimeout(30)
        sock.connect((HOST, PORT))
        sock.sendall(b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        time.sleep(0.3)
        received = b""
        while chunk := sock.recv(4096):
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert f"content-length: {len(expected)}".encode() in head.lower()
    assert body == expected


@pytest.fixture
def sparse_file():
    """A function making sparse files of a given size: no disk space, but hashing them reads every byte."""
    with tempfile.TemporaryDirectory(prefix="norvale-e2e-") as tmp:
        def make(name, size):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                try:
                    f.truncate(size)
                except OSError as error:
                    pytest.skip(f"this file system cannot hold a sparse file of {size} bytes: {error}")
            return path
        yield make


def test_a_file_over_4_gib_is_refused_without_being_read(svc, sparse_file):
    # Reading 1 TiB would take far longer than the request's timeout; the refusal must come at once,
    # with the empty digest of a file that cannot be read.
    assert start(sparse_file("huge", 1 << 40), "mark:e2e-huge") == refusal("")


def free_descriptor_numbers(pid, count):
    """The `count` lowest descriptor numbers that process `pid` has free."""
    used = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    free = []
    number = 0
    while len(free) < count:
        if number not in used:
            free.append(number)
        number += 1
    return free


def crypto_library_mapped(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return any("libcrypto" in line for line in maps)


def test_a_shortage_of_descriptors_at_the_first_hash_ends_with_it(svc):
    # The first start finds one descriptor free: enough to open the file, none left to load the crypto
    # library on the first hash. That start is refused; once the limit is back, starts work.
    pid = svc.proc.pid
    # The hashing threads are made at the first start; made here, before the shortage, since a thread
    # start in a build with the undefined-behaviour sanitizer needs a descriptor of its own (the
    # sanitizer probes memory through a pipe) and is falsely reported without one. A missing file is
    # refused before any hash, so the crypto library is still not loaded.
    assert start("/nonexistent/norvale-core", "mark:e2e-no-file") == refusal("")
    assert not crypto_library_mapped(pid)
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    body = json.dumps({"path": SAMPLE_CORE, "arg": "mark:e2e-" + RUN + "shortage"}).encode()
    connection = http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        # Accepted and answered before the limit drops, so the start below needs no descriptor for it.
        connection.request("GET", "/ping")
        connection.getresponse().read()
        _, second_free = free_descriptor_numbers(pid, 2)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (second_free, limits[1]))
        try:
            connection.request("POST", "/start", body, {"Content-Type": "application/json"})
            reply = connection.getresponse()
            refused = (reply.status, reply.read().decode())
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
    finally:
        connection.close()
    assert refused == (200, refusal(""))
    assert not crypto_library_mapped(pid)
    assert processes_with("mark:e2e-shortage") == []
    for attempt in range(2):
        assert start(SAMPLE_CORE, f"mark:e2e-after-shortage-{attempt};sleep:60") == "", f"start {attempt + 1} after"
    the_core(svc, "mark:e2e-after-shortage-1")
    assert crypto_library_mapped(pid)


def service_reads_of(svc, path):
    """{descriptor: read position} of the service's open descriptors on `path`, one per hash running."""
    found = {}
    base = f"/proc/{svc.proc.pid}"
    for fd in os.listdir(f"{base}/fd"):
        try:
            if os.readlink(f"{base}/fd/{fd}") != path:
                continue
            with open(f"{base}/fdinfo/{fd}") as info:
                found[int(fd)] = int(next(line for line in info if line.startswith("pos:")).split()[1])
        except (OSError, StopIteration):
            continue  # closed meanwhile
    return found


def taken_in(ports):
    """Whether the service has read everything sent on the client connections from `ports`: nothing
    is waiting in their send queues, nor in the receive queues of the service's ends (/proc/net/tcp)."""
    queues = {}
    with open("/proc/net/tcp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            local, remote = (int(address.split(":")[1], 16) for address in fields[1:3])
            tx, rx = (int(n, 16) for n in fields[4].split(":"))
            queues[(local, remote)] = (tx, rx)
    return all(queues.get((port, PORT), (1, 0))[0] == 0 and queues.get((PORT, port), (0, 1))[1] == 0
               for port in ports)


def test_ping_is_answered_while_starts_hash(svc, sparse_file):
    # More starts than the service has I/O workers, each hashing 3 GiB: if a hash ran on a worker,
    # every worker would be hashing and the ping would wait for one of them to finish. Hashes run at a
    # lowered priority, so on a busy machine the starts may take minutes.
    path = sparse_file("large", 3 << 30)
    count = (os.cpu_count() or 1) + 1
    connections = [http.client.HTTPConnection(HOST, PORT, timeout=600) for _ in range(count)]
    for connection in connections:
        connection.connect()
    ports = [connection.sock.getsockname()[1] for connection in connections]
    sent = [threading.Event() for _ in range(count)]
    replies = [None] * count
    body = json.dumps({"path": path, "arg": "mark:e2e-large"}).encode()

    def post(i):
        connections[i].request("POST", "/start", body, {"Content-Type": "application/json"})
        sent[i].set()
        reply = connections[i].getresponse()
        replies[i] = (reply.status, reply.read().decode())

    starts = [threading.Thread(target=post, args=(i,)) for i in range(count)]
    for t in starts:
        t.start()
    try:
        # Every start has been read by the service and hashing has begun. With hashes on the workers
        # the last start could be read only once a hash had ended (and its reply had gone out).
        assert wait_until(lambda: all(e.is_set() for e in sent) and taken_in(ports)
                          and service_reads_of(svc, path), timeout=120), (replies, service_reads_of(svc, path))
        hashing = service_reads_of(svc, path)
        status, _, ping = request("GET", "/ping")
        after = service_reads_of(svc, path)
        unanswered = replies.count(None)
    finally:
        for t in starts:
            t.join()
        for connection in connections:
            connection.close()
    assert (status, ping) == (200, ALLOWED_SHA256.encode())
    # No hash ended while the ping was answered: every descriptor open before is still open, at a
    # position no smaller (a later open that reused the number would start again from zero).
    assert all(fd in after and after[fd] >= position for fd, position in hashing.items()), (hashing, after)
    assert unanswered == count, "a start was answered before the ping"
    # They did hash the file: the refusal names its digest.
    zeros = hashlib.sha256()
    block = bytes(1 << 20)
    for _ in range(3 << 10):
        zeros.update(block)
    assert replies == [(200, refusal(zeros.hexdigest()))] * count
