"""The HTTP/1 side of the control API, byte for byte, through real sockets."""
import os
import re
import socket
import struct
import time

import pytest

from conftest import ALLOWED_SHA256, HOST, PORT, port_listens, raw_exchange, run_as_service

DATE_RE = re.compile(rb"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                     rb"\d{4} \d\d:\d\d:\d\d GMT$")
BIND_FAILURE = (b"error binding to 127.0.0.1:47890: error creating server listener: Only one usage of each socket "
                b"address (protocol/network address/port) is normally permitted. (os error 10048)\n")


class Reader:
    """Reads whole responses off one connection, keeping whatever follows for the next one."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.pending += chunk

    def take(self, size):
        while len(self.pending) < size:
            self._fill()
        data, self.pending = self.pending[:size], self.pending[size:]
        return data

    def head(self):
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def response(self):
        """(status line, [(name, value)], body, raw head)"""
        raw = self.head()
        lines = raw[:-4].split(b"\r\n")
        fields = [tuple(line.split(b": ", 1)) for line in lines[1:]]
        length = int(dict(fields)[b"content-length"])
        return lines[0], fields, self.take(length), raw

    def closed(self):
        """True when the peer ends the connection with nothing more to read."""
        if self.pending:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def connect():
    sock = socket.create_connection((HOST, PORT), timeout=5)
    return sock, Reader(sock)


def assert_open(sock, reader):
    """The connection still serves: one more request gets its answer."""
    sock.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
    assert reader.response()[2] == ALLOWED_SHA256.encode()


def field_names(fields):
    return [name for name, _ in fields]


# These two run before anything starts the module's service: they need the port free or held by
# someone else.
@pytest.mark.parametrize("listening", [True, False], ids=["listening", "bound-only"])
def test_bind_failure_is_fatal_with_the_windows_message(listening):
    assert not port_listens(), "port 47890 is already in use before the test"
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind((HOST, PORT))
        if listening:
            holder.listen(1)
        proc = run_as_service()
    assert proc.stderr == BIND_FAILURE
    assert proc.returncode != 0


def test_only_ipv4_loopback_is_bound(service):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 in this Python")
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
        sock.settimeout(5)
        try:
            sock.connect(("::1", PORT))
        except ConnectionRefusedError:
            return
        except OSError as error:
            pytest.skip(f"::1 is not usable here: {error}")
        pytest.fail("something accepted a connection on [::1]:47890")


def test_ping_response_bytes(service):
    sock, reader = connect()
    with sock:
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        status, fields, body, raw = reader.response()
    assert status == b"HTTP/1.1 200 OK"
    assert field_names(fields) == [b"content-type", b"content-length", b"date"]
    values = dict(fields)
    assert values[b"content-type"] == b"text/plain; charset=utf-8"
    assert values[b"content-length"] == b"64"
    assert DATE_RE.match(values[b"date"]), values[b"date"]
    assert body == ALLOWED_SHA256.encode()
    assert raw.count(b"\r\n") == 5  # no field beyond the three


def test_rejection_status_and_reason(service):
    sock, reader = connect()
    with sock:
        sock.sendall(b"DELETE /logs HTTP/1.1\r\n\r\n")
        status, fields, body, _ = reader.response()
    assert status == b"HTTP/1.1 405 Method Not Allowed"
    assert body == b"HTTP method not allowed"
    assert dict(fields)[b"content-length"] == b"23"


def test_head_gets_the_length_but_no_body(service):
    sock, reader = connect()
    with sock:
        sock.sendall(b"HEAD /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n")
        head = reader.head()
        assert head.startswith(b"HTTP/1.1 405 Method Not Allowed\r\n")
        assert b"content-length: 23\r\n" in head
        # The next bytes are the second response, not a body.
        assert reader.response()[2] == ALLOWED_SHA256.encode()


# The connection field tells a client what it may not assume: keep-alive on an HTTP/1.0 connection that
# stays open, close on an HTTP/1.1 one that closes; nothing where the version's default holds.
@pytest.mark.parametrize("version,connection,stays_open,connection_field", [
    ("1.1", None, True, None),
    ("1.1", "close", False, b"close"),
    ("1.1", "Upgrade, Close", False, b"close"),
    ("1.0", None, False, None),
    ("1.0", "keep-alive", True, b"keep-alive"),
    ("1.0", "Keep-Alive", True, b"keep-alive"),
    ("1.0", "keep-alive, close", False, None),
])
def test_persistence(service, version, connection, stays_open, connection_field):
    sock, reader = connect()
    with sock:
        request = f"GET /ping HTTP/{version}\r\n"
        if connection:
            request += f"Connection: {connection}\r\n"
        sock.sendall((request + "\r\n").encode())
        status, fields, body, _ = reader.response()
        assert status == f"HTTP/{version} 200 OK".encode()
        assert body == ALLOWED_SHA256.encode()
        connection_fields = [value for name, value in fields if name == b"connection"]
        assert connection_fields == ([connection_field] if connection_field else [])
        if stays_open:
            assert_open(sock, reader)
        else:
            assert reader.closed()


def assert_no_reply_yet(sock):
    """Nothing has been answered: the service waits for the rest of the head."""
    sock.settimeout(0.2)
    try:
        assert sock.recv(1) == b"", "a reply before the head was complete"
        pytest.fail("the connection closed before the head was complete")
    except TimeoutError:
        pass
    finally:
        sock.settimeout(5)


# A head is answered once it is complete, however it arrives: after a silence, in pieces (the parser
# resumes where the last piece ended) or whole, alike to the byte (the date aside), and leaves the
# connection open or closed alike.
ALIKE_CASES = {
    "ping": (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n", True),
    "ping, close": (b"GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n", False),
    "ping 1.0": (b"GET /ping HTTP/1.0\r\n\r\n", False),
    "ping 1.0 keep-alive": (b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", True),
    "empty body": (b"GET /ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n", True),
    "HEAD": (b"HEAD /ping HTTP/1.1\r\n\r\n", True),
    "405": (b"DELETE /ping?x=1 HTTP/1.1\r\n\r\n", True),
    "403, two Host lines": (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n", True),
    "403, absolute form": (b"GET http://example.com/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", True),
}


@pytest.mark.parametrize("request_bytes,stays_open", ALIKE_CASES.values(), ids=ALIKE_CASES.keys())
def test_answered_alike_whole_or_in_pieces(service, request_bytes, stays_open):
    answers = []
    for pieces in ([request_bytes], [b"", request_bytes[:9], request_bytes[9:-1], request_bytes[-1:]]):
        sock, reader = connect()
        with sock:
            for piece in pieces[:-1]:
                sock.sendall(piece)
                assert_no_reply_yet(sock)
            sock.sendall(pieces[-1])
            if request_bytes.startswith(b"HEAD"):
                lines = reader.head()[:-4].split(b"\r\n")
                status, fields, body = lines[0], [tuple(line.split(b": ", 1)) for line in lines[1:]], b""
            else:
                status, fields, body, _ = reader.response()
            answers.append((status, [f for f in fields if f[0] != b"date"], body))
            if stays_open:
                assert_open(sock, reader)
            else:
                assert reader.closed()
    assert answers[0] == answers[1]


# Where tcpi_segs_in sits in Linux's struct tcp_info: 8 one-byte fields, 24 of 4 bytes, 4 of 8 bytes,
# tcpi_segs_out.
TCPI_SEGS_IN = 8 + 24 * 4 + 4 * 8 + 4


# A reply after which the connection closes carries the close with it: the client gets both in one
# segment and one wake-up. It receives the handshake's SYN-ACK, perhaps a bare acknowledgement of its
# request, and the reply ending in FIN; no segment for the FIN alone. Windows Sockets has no way to
# hold a reply for the close.
@pytest.mark.skipif(bool(os.environ.get("NORVALE_WINE")), reason="the Linux build holds the reply for the close")
def test_a_reply_that_ends_the_connection_arrives_with_the_close(service):
    sock, reader = connect()
    with sock:
        sock.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
        assert reader.response()[2] == ALLOWED_SHA256.encode()
        assert reader.closed()
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
        assert struct.unpack_from("I", info, TCPI_SEGS_IN)[0] <= 3


# A connection that closes after its reply closes at once only when the client left nothing unread;
# with bytes still coming, closing would reset the connection, so the reply is followed by an orderly
# end of output even while the client goes on sending.
@pytest.mark.parametrize("request_bytes", [
    b"GET /ping HTTP/1.0\r\n\r\n" + b"x" * 200_000,
    b"GET /ping HTTP/1.1\r\nConnection: close\r\n\r\nGET /ping HTTP/1.1\r\n\r\n" + b"y" * 200_000,
    b"POST /ping HTTP/1.0\r\nContent-Length: 200000\r\n\r\n" + b"z" * 200_000,
], ids=["1.0 and more bytes", "close and a second request", "1.0 with an unread body"])
def test_a_closing_reply_is_not_lost_to_bytes_the_client_sends_on(service, request_bytes):
    sock, reader = connect()
    with sock:
        sock.sendall(request_bytes)
        status, _, _, _ = reader.response()
        assert status.startswith(b"HTTP/1.")
        # An orderly end, not a reset.
        assert reader.pending == b"" and sock.recv(1) == b""


SWEEP_ATTEMPTS = 3000
SWEEP_SECONDS = 20


def busy_wait(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


@pytest.mark.parametrize("request_bytes,more", [
    (b"GET /ping HTTP/1.0\r\n\r\n", b"\r\n"),
    (b"GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n", b"GET /ping HTTP/1.1\r\n\r\n"),
], ids=["1.0 and a stray CRLF", "close and a pipelined request"])
def test_a_closing_reply_survives_bytes_sent_around_the_moment_of_the_close(service, request_bytes, more):
    """The client's further bytes are sent after the request with a delay swept from nothing to a few
    hundred microseconds, across the moment the service closes: every reply must arrive whole and
    the connection end in order, never with a reset."""
    lost = []
    deadline = time.monotonic() + SWEEP_SECONDS
    attempts = 0
    while attempts < SWEEP_ATTEMPTS and time.monotonic() < deadline:
        delay = (attempts % 40) * 10e-6
        attempts += 1
        sock, reader = connect()
        with sock:
            try:
                sock.sendall(request_bytes)
                busy_wait(delay)
                sock.sendall(more)
                status, _, body, _ = reader.response()
                assert status.startswith(b"HTTP/1.") and body == ALLOWED_SHA256.encode()
                assert reader.pending == b"" and sock.recv(1) == b""
            except (ConnectionResetError, BrokenPipeError, EOFError) as error:
                lost.append((attempts, delay, repr(error)))
    assert attempts >= 500, f"only {attempts} attempts in {SWEEP_SECONDS} s"
    assert not lost, f"{len(lost)} of {attempts} replies lost, first: {lost[:3]}"


def test_pipelined_requests_answered_in_order(service):
    sock, reader = connect()
    with sock:
        sock.sendall(b"GET /logs HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\nPOST /stop HTTP/1.1\r\nContent-Length: 5\r\n\r\n"
                     b"hello" b"GET /ping HTTP/1.1\r\n\r\n")
        first = reader.response()
        second = reader.response()
        third = reader.response()
        fourth = reader.response()
        assert dict(first[1])[b"content-type"] == b"text/plain"
        assert second[2] == ALLOWED_SHA256.encode()
        assert third[0] == b"HTTP/1.1 200 OK" and third[2] == b""
        assert fourth[2] == ALLOWED_SHA256.encode()
        assert_open(sock, reader)


def test_unread_body_arriving_later_is_skipped(service):
    sock, reader = connect()
    with sock:
        sock.sendall(b"POST /stop HTTP/1.1\r\nContent-Length: 100000\r\n\r\n")
        assert reader.response()[0] == b"HTTP/1.1 200 OK"
        sock.sendall(b"x" * 100000)
        assert_open(sock, reader)


def fields_request(count):
    return (b"GET /ping HTTP/1.1\r\n" + b"".join(b"X-Field-%d: v\r\n" % i for i in range(count)) + b"\r\n")


def target_request(length, version=b"1.1"):
    target = b"/ping/" + b"a" * (length - 6)
    assert len(target) == length
    return b"GET " + target + b" HTTP/" + version + b"\r\n\r\n"


ERROR_CASES = {
    "101 fields": (fields_request(101), b"431 Request Header Fields Too Large"),
    "65,535-byte target": (target_request(65535), b"414 URI Too Long"),
    "65,535-byte target on HTTP/1.0": (target_request(65535, b"1.0"), b"414 URI Too Long"),
    "no head within 417,792 bytes": (b"GET /ping HTTP/1.1\r\nX: " + b"v" * 420000, b"431 Request Header Fields Too Large"),
    "space before colon": (b"GET /ping HTTP/1.1\r\nHost : x\r\n\r\n", b"400 Bad Request"),
    "obs-fold": (b"GET /ping HTTP/1.1\r\nA: b\r\n c\r\n\r\n", b"400 Bad Request"),
    "HTTP/1.2": (b"GET /ping HTTP/1.2\r\n\r\n", b"400 Bad Request"),
    "bad method": (b"G(T /ping HTTP/1.1\r\n\r\n", b"400 Bad Request"),
    "differing lengths": (b"POST /stop HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", b"400 Bad Request"),
    "chunked on HTTP/1.0": (b"POST /stop HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"400 Bad Request"),
    "a coding under chunked": (b"POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                               b"400 Bad Request"),
    # Empty lines before the request line are part of the head's size.
    "no request line within 417,792 bytes of empty lines": (b"\r\n" * (417792 // 2), b"431 Request Header Fields Too Large"),
}


@pytest.mark.parametrize("request_bytes,status", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_head_errors_get_an_empty_reply_then_close(service, request_bytes, status):
    reply = raw_exchange(request_bytes)
    match = re.fullmatch(rb"HTTP/1\.1 " + re.escape(status) + rb"\r\nconnection: close\r\ncontent-length: 0\r\n"
                         rb"date: ([^\r]*)\r\n\r\n", reply)
    assert match, reply[:300]
    assert DATE_RE.match(match.group(1))


@pytest.mark.parametrize("request_bytes", [fields_request(100), target_request(65534)], ids=["100 fields", "65,534-byte target"])
def test_heads_at_the_limits_are_routed(service, request_bytes):
    sock, reader = connect()
    with sock:
        sock.sendall(request_bytes)
        status, _, body, _ = reader.response()
        assert status == b"HTTP/1.1 200 OK"
        assert body == ALLOWED_SHA256.encode()
        assert_open(sock, reader)


def test_head_in_thousands_of_small_pieces(service):
    # 400 KB of empty lines, then a request line in 3,000 pieces: the head is still one request.
    sock, reader = connect()
    with sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(b"\r\n" * 200_000)
        method = b"GET /ping/" + b"a" * 2990 + b" HTTP/1.1\r\n\r\n"
        for k in range(len(method)):
            sock.send(method[k:k + 1])
        status, _, body, _ = reader.response()
        assert status == b"HTTP/1.1 200 OK"
        assert body == ALLOWED_SHA256.encode()
        assert_open(sock, reader)


FOREIGN = (403, b"Host not allowed")
HOST_CASES = {
    "loopback Host": (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n", (200, ALLOWED_SHA256.encode())),
    "localhost": (b"GET /ping HTTP/1.1\r\nHost: LocalHost\r\n\r\n", (200, ALLOWED_SHA256.encode())),
    "no Host on HTTP/1.0": (b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", (200, ALLOWED_SHA256.encode())),
    "foreign Host": (b"GET /ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", FOREIGN),
    "foreign Host on stop": (b"POST /stop HTTP/1.1\r\nHost: evil.example:47890\r\n\r\n", FOREIGN),
    "empty Host": (b"GET /ping HTTP/1.1\r\nHost:\r\n\r\n", FOREIGN),
    "a second, foreign Host": (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", FOREIGN),
    # The authority in an absolute-form target is the one judged (RFC 9112 section 3.2.2).
    "absolute-form target naming a foreign host": (b"GET http://evil/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                                   FOREIGN),
    "absolute-form target naming the loopback": (
        b"GET http://127.0.0.1:47890/ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", (200, ALLOWED_SHA256.encode())),
}


@pytest.mark.parametrize("request_bytes,expected", HOST_CASES.values(), ids=HOST_CASES.keys())
def test_only_loopback_hosts_are_served(service, request_bytes, expected):
    sock, reader = connect()
    with sock:
        sock.sendall(request_bytes)
        status, fields, body, _ = reader.response()
        assert (int(status.split()[1]), body) == expected
        assert dict(fields)[b"content-type"] == b"text/plain; charset=utf-8"
        # A refused host is an ordinary reply: the connection goes on.
        assert_open(sock, reader)


def test_chunk_sizes_with_leading_zeros_reach_the_route(service):
    body = b'{"path": "/nonexistent/core", "arg": ""}'
    size = b"0" * 17 + b"%x" % len(body)
    sock, reader = connect()
    with sock:
        sock.sendall(b"POST /start HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + size + b"\r\n" + body + b"\r\n" + b"0" * 20 + b"\r\n\r\n")
        status, _, reply, _ = reader.response()
        assert status == b"HTTP/1.1 200 OK"
        assert not reply.startswith(b"Request body"), reply
        assert_open(sock, reader)


# The client's end of input, right behind what it sent, closes the connection: mid-head without a
# reply; behind a request it wants kept alive, once the reply has gone; on its own, between requests.
# Some requests answered first on the same connection (`earlier`) make the service wait for the next
# one as it does on a busy connection.
@pytest.mark.parametrize("earlier,sent,replied", [
    (0, b"GET /ping HTTP/1.1\r\nHost: x\r\n", False),
    (0, b"GET /ping HTTP/1.1\r\n\r\n", True),
    (2, b"GET /ping HTTP/1.1\r\n\r\n", True),
    (2, b"", False),
], ids=["mid-head", "behind a kept-alive request", "behind a later kept-alive request", "between requests"])
def test_end_of_input_closes(service, earlier, sent, replied):
    sock, reader = connect()
    with sock:
        for _ in range(earlier):
            sock.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
            assert reader.response()[2] == ALLOWED_SHA256.encode()
        # Corked, the bytes and the end of input leave in one segment, so one read takes both.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        sock.sendall(sent)
        sock.shutdown(socket.SHUT_WR)
        if replied:
            assert reader.response()[2] == ALLOWED_SHA256.encode()
        assert reader.closed()


def test_expect_continue_only_where_the_body_is_read(service):
    body = b'{"path": "/nonexistent/core", "arg": "x"}'
    sock, reader = connect()
    with sock:
        sock.sendall(b"POST /start HTTP/1.1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        assert reader.head() == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(body)
        status, _, _, _ = reader.response()
        assert status == b"HTTP/1.1 200 OK"
        assert_open(sock, reader)

        # stop never reads its body: no interim response, and the connection closes after the reply
        # because the body the client holds back cannot be skipped.
        sock.sendall(b"POST /stop HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
        raw = reader.head()
        assert raw.startswith(b"HTTP/1.1 200 OK\r\n")
        assert reader.closed()


def test_chunked_body_to_a_route_that_skips_it_closes(service):
    sock, reader = connect()
    with sock:
        sock.sendall(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        assert reader.response()[0] == b"HTTP/1.1 200 OK"
        assert reader.closed()


def test_http2_preface_hands_the_connection_over(service):
    # Whatever the HTTP/2 side does next, an HTTP/1 parser must never see the preface: it would
    # answer 400.
    sock, reader = connect()
    with sock:
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        sock.settimeout(1)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            data = b""
        except ConnectionResetError:
            data = b""
        assert not data.startswith(b"HTTP/1.1")


# Every reply after which the service closes the connection says so, so that a client that pools its
# connections opens a new one for its next request instead of sending it on the closing one (it would
# fail with "remote end closed connection" or a reset). Each row: method, target, fields, body (an
# iterator is sent chunked), the closing reply's status.
CLOSING_REQUESTS = {
    "413, body over the limit": ("POST", "/start", {"Content-Type": "application/json"},
                                 b'{"path":"/x","arg":"' + b"a" * 1100000 + b'"}', 413),
    "400, unparsable head": ("GET", "/ping", {"Bad Name": "x"}, None, 400),
    "414, target too long": ("GET", "/ping/" + "a" * 65529, {}, None, 414),
    "431, too many fields": ("GET", "/ping", {f"X-Field-{i}": "v" for i in range(101)}, None, 431),
    "200, chunked body left unread": ("POST", "/stop", {"Transfer-Encoding": "chunked"}, [b"hello"], 200),
    "200, body held back for 100-continue": ("POST", "/stop", {"Expect": "100-continue"}, b"hello", 200),
}


def http_client_exchange(method, target, fields, body):
    """Both requests on one http.client connection, which opens a new socket once told to close."""
    import http.client
    connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        chunked = isinstance(body, list)
        connection.request(method, target, body=iter(body) if chunked else body, headers=fields,
                           encode_chunked=chunked)
        first = connection.getresponse()
        first.read()
        connection.request("GET", "/ping")
        second = connection.getresponse()
        return first.status, first.getheader("connection"), second.status, second.read()
    finally:
        connection.close()


def urllib3_pool_exchange(method, target, fields, body):
    """Both requests through a urllib3 pool of one connection, without retries."""
    import urllib3
    with urllib3.HTTPConnectionPool(HOST, PORT, maxsize=1, block=True, retries=False, timeout=10) as pool:
        chunked = isinstance(body, list)
        first = pool.urlopen(method, target, body=iter(body) if chunked else body, headers=fields,
                             chunked=chunked, retries=False)
        second = pool.urlopen("GET", "/ping", retries=False)
        return first.status, first.headers.get("connection"), second.status, second.data


@pytest.mark.parametrize("exchange", [http_client_exchange, urllib3_pool_exchange], ids=["http.client", "urllib3"])
@pytest.mark.parametrize("method,target,fields,body,status", CLOSING_REQUESTS.values(), ids=CLOSING_REQUESTS.keys())
def test_pooled_client_goes_on_after_a_closing_reply(service, exchange, method, target, fields, body, status):
    first_status, connection_field, second_status, second_body = exchange(method, target, fields, body)
    assert first_status == status
    assert connection_field == "close"
    assert second_status == 200
    assert second_body == ALLOWED_SHA256.encode()
