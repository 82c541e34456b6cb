"""Churn: a couple of thousand connections opening and closing at once, in every way a client can
serve and leave them, with the core started and stopped in between; afterwards the service still
answers and has said nothing on its standard error.

Run by the asan and tsan presets as well, where that silence is the point: the sanitizer options that
conftest's Service sets make the first report end the service, and the report lands on its standard
error. Only the service's outside behaviour is used, so the test holds whatever its connection code
looks like.
"""
import json
import os
import random
import socket
import struct
import threading

from conftest import ALLOWED_SHA256, HOST, PORT, SAMPLE_CORE, live_cmdline, request
from h2_raw import client_connection, exchange, read_http1_reply, send_gets

CONNECTIONS = 2000
CLIENTS = 6
CORE_ROUNDS = 4
PING = ALLOWED_SHA256.encode()

SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer", "SUMMARY: ")


def _connect():
    return socket.create_connection((HOST, PORT), timeout=30)


def _reply(sock):
    # What follows the body (a pipelined request's reply) is not part of it.
    status, fields, body = read_http1_reply(sock)
    return status, fields, body[:int(fields["content-length"])]


def _ask(sock, head):
    sock.sendall(head)
    return _reply(sock)


def http11_keep_alive(rng):
    with _connect() as sock:
        for path in rng.sample(["/ping", "/logs", "/ping", "/nowhere"], 3):
            status, fields, body = _ask(sock, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
            if path == "/ping":
                assert (status, body) == ("HTTP/1.1 200 OK", PING)
            elif path == "/logs":
                assert status == "HTTP/1.1 200 OK"
            else:
                assert status.startswith("HTTP/1.1 4"), status


def http11_close(rng):
    with _connect() as sock:
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = _read_to_end(sock)
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"\r\n\r\n" + PING), reply[:200]


def http10(rng):
    with _connect() as sock:
        sock.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
        reply = _read_to_end(sock)
    assert reply.startswith(b"HTTP/1.0 200 OK\r\n") and reply.endswith(PING), reply[:200]


def http10_keep_alive(rng):
    with _connect() as sock:
        for _ in range(2):
            status, fields, body = _ask(sock, b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            assert (status, body) == ("HTTP/1.0 200 OK", PING)


def http11_pipelined_then_reset(rng):
    # Two requests in one write, the first reply read, then a reset instead of a close.
    sock = _connect()
    try:
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2)
        status, _, body = _reply(sock)
        assert (status, body) == ("HTTP/1.1 200 OK", PING)
    finally:
        _reset(sock)


def post_without_reading(rng):
    # A start with a body the route refuses; the client leaves before the reply.
    body = json.dumps({"path": 1, "arg": "x"}).encode()
    with _connect() as sock:
        sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def half_a_request(rng):
    sock = _connect()
    try:
        sock.sendall(b"GET /ping HTTP/1.1\r\nHo")
    finally:
        (_reset if rng.random() < 0.5 else socket.socket.close)(sock)


def silent(rng):
    sock = _connect()
    (_reset if rng.random() < 0.5 else socket.socket.close)(sock)


def h2_streams(rng):
    conn = client_connection()
    paths = send_gets(conn, rng.choices(["/ping", "/logs", "/nowhere"], k=rng.randint(1, 4)))
    sock = _connect()
    try:
        status, bodies = exchange(sock, conn, paths)
        for sid, path in paths.items():
            if path == "/ping":
                assert (status[sid], bodies[sid]) == ("200", PING)
            elif path == "/logs":
                assert status[sid] == "200"
            else:
                assert status[sid] == "405"
        if rng.random() < 0.5:
            conn.close_connection()
            sock.sendall(conn.data_to_send())
            sock.close()
        else:
            _reset(sock)
    finally:
        sock.close()


def h2_abandoned(rng):
    # The preface and a request, then gone before the answer.
    conn = client_connection()
    send_gets(conn, ["/ping"])
    sock = _connect()
    sock.sendall(conn.data_to_send())
    _reset(sock)


SCENARIOS = [http11_keep_alive, http11_close, http10, http10_keep_alive, http11_pipelined_then_reset,
             post_without_reading, half_a_request, silent, h2_streams, h2_abandoned]


def _read_to_end(sock):
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def _reset(sock):
    # Closing with a zero linger time sends a reset, not a FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _post(path, body=b""):
    status, _, data = request("POST", path, body, {"Content-Type": "application/json"} if body else {})
    return status, data.decode()


def _cores(marker):
    return [int(pid) for pid in os.listdir("/proc")
            if pid.isdigit() and marker.encode() in (live_cmdline(pid) or b"")]


def test_churn_leaves_the_service_answering_and_its_sanitizer_silent(fresh_service):
    marker = f"mark:churn-{os.getpid()}-"
    failures = []
    done = [0]
    lock = threading.Lock()

    def client(seed, count):
        rng = random.Random(seed)
        try:
            for _ in range(count):
                rng.choice(SCENARIOS)(rng)
                with lock:
                    done[0] += 1
        except BaseException as error:  # reported by the main thread
            failures.append(f"client {seed}: {error!r}")

    def cores():
        try:
            for i in range(CORE_ROUNDS):
                arg = f"{marker}{i};lines:3;sleep:30"
                assert _post("/start", json.dumps({"path": SAMPLE_CORE, "arg": arg}).encode()) == (200, "")
                assert _post("/stop") == (200, "")
        except BaseException as error:
            failures.append(f"cores: {error!r}")

    per_client = CONNECTIONS // CLIENTS
    threads = [threading.Thread(target=client, args=(seed, per_client)) for seed in range(CLIENTS)]
    threads.append(threading.Thread(target=cores))
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    service = fresh_service
    assert failures == [], failures[:5] + [service.exit_report()]
    assert done[0] == per_client * CLIENTS
    assert request("GET", "/ping")[::2] == (200, PING), service.exit_report()
    assert _cores(marker) == [], "a stopped core still runs"

    service.stop()
    stderr = service.stderr()
    reports = [line for line in stderr.splitlines() if any(mark in line for mark in SANITIZER_REPORTS)]
    assert reports == [], stderr[-4000:]
    assert service.proc.returncode == 0, stderr[-4000:]
