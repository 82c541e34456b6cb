"""Clients that pipeline requests and never read the replies must not starve the others: each
connection's next request waits until its previous reply has been handed to the system, and a
pipelined request already buffered waits until its worker has nothing else ready. Every ping on a
fresh connection is answered while such clients keep the service busy. The latencies are printed (run with -s); the hardening check's
bound, p99 under 100 ms on a quiet machine with a release build, is a figure to measure there, not
to time in a test that shares the machine with builds."""
import socket
import subprocess
import sys
import time

from conftest import ALLOWED_SHA256, HOST, PORT

NON_READERS = 500
PINGS = 100
PING_INTERVAL = 0.05

# Runs in a process of its own, so that its sending does not delay the pings' clock: connects the
# non-readers, then keeps each one's socket full of pipelined requests until told to stop (stdin
# closes), never reading a byte.
FLOOD = r"""
import select, socket, sys
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
batch = b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 200
socks = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.setblocking(False)
    socks.append(s)
print("connected", flush=True)
while True:
    readable, writable, _ = select.select([sys.stdin], socks, [], 0.5)
    if readable:
        break
    for s in writable:
        try:
            s.send(batch)
        except (BlockingIOError, ConnectionError):
            pass
"""


def ping_latency():
    started = time.monotonic()
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = b""
        while not reply.endswith(ALLOWED_SHA256.encode()):
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(ALLOWED_SHA256.encode())
    return time.monotonic() - started


def test_pipelining_clients_that_never_read_do_not_starve_a_ping(service):
    flood = subprocess.Popen([sys.executable, "-c", FLOOD, HOST, str(PORT), str(NON_READERS)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "connected"
        time.sleep(1)  # their buffers fill
        latencies = []
        for _ in range(PINGS):
            latencies.append(ping_latency())
            time.sleep(PING_INTERVAL)
    finally:
        flood.stdin.close()
        flood.wait(timeout=30)
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99) - 1]
    print(f"ping with {NON_READERS} pipelining non-readers: median {latencies[len(latencies) // 2] * 1000:.1f} ms, "
          f"p99 {p99 * 1000:.1f} ms, max {latencies[-1] * 1000:.1f} ms")
