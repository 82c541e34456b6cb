"""The start route's body step through real sockets: the Content-Type check before any body is read,
the body size bound, and the decoder's refusals, over HTTP/1.1 and HTTP/2."""
import base64
import json
import os
import socket
import threading
from dataclasses import dataclass

import pytest
from hyperframe.frame import SettingsFrame, WindowUpdateFrame

from conftest import HOST, PORT, SAMPLE_CORE, child_pids, live_cmdline, wait_until
from h2_raw import RawH2

UNSUPPORTED = b"The request's content-type is not supported"
TOO_LARGE = b"Request body read error: length limit exceeded"
MALFORMED = b"Request body deserialize error: "
LIMIT = 1024 * 1024
DATA_FILE = os.path.join(os.path.dirname(__file__), "..", "data", "start-body.jsonl")


def read_response(sock, pending=b""):
    """(status, {lower-case name: value}, body, raw head) of one HTTP/1 response; `pending` holds
    bytes already read off the socket."""
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"connection closed before a full head: {data!r}"
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        assert chunk, "connection closed inside the body"
        rest += chunk
    return int(lines[0].split()[1]), fields, rest[:length], head + b"\r\n\r\n"


def post_start_http1(body, content_type="application/json", extra=()):
    head = ["POST /start HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    if content_type is not None:
        head.append(f"Content-Type: {content_type}")
    head += list(extra)
    head.append(f"Content-Length: {len(body)}")
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        status, fields, reply, _ = read_response(sock)
    return status, fields, reply


def wait_for_server_windows(conn):
    """Reads the server's SETTINGS and its connection WINDOW_UPDATE, after which a body beyond the
    protocol's initial 65,535-byte windows may be sent."""
    seen_settings = seen_update = False
    while not (seen_settings and seen_update):
        frame = conn.read_frame()
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            seen_settings = True
            conn.send(SettingsFrame(0, flags=["ACK"]))
        elif isinstance(frame, WindowUpdateFrame) and frame.stream_id == 0:
            seen_update = True


def post_start_http2(body, content_type="application/json", extra=()):
    with RawH2() as conn:
        if len(body) > 65535:
            wait_for_server_windows(conn)
        fields = [("content-type", content_type)] if content_type is not None else []
        fields += list(extra)
        conn.request(1, "POST", "/start", extra=fields, end_stream=not body)
        if body:
            for i in range(0, len(body), 16384):
                conn.data(1, body[i:i + 16384], end_stream=i + 16384 >= len(body))
        headers, reply, reset, _ = conn.responses([1])[1]
    assert reset is None, f"stream reset with {reset}"
    return int(headers.pop(":status")), headers, reply


SENDERS = pytest.mark.parametrize("send", [post_start_http1, post_start_http2], ids=["http1", "http2"])


def post_stop():
    with socket.create_connection((HOST, PORT), timeout=60) as sock:
        sock.sendall(b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        return read_response(sock)[:3]


def get_logs():
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        status, _, body, _ = read_response(sock)
    assert status == 200
    return body


# ---- Content-Type: refused before a byte of the body is read.

REFUSED_TYPES = ["text/plain", "application/vnd.api+json", "*/*", "application/json ;charset=utf-8",
                 "application/json; charset", "application"]


@pytest.mark.parametrize("content_type", REFUSED_TYPES)
def test_refused_content_type_gets_415_without_100_continue(service, content_type):
    # The body is announced and never sent: only a reply made without reading it can arrive.
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(f"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
                     f"Expect: 100-continue\r\nContent-Length: 40\r\n\r\n".encode())
        status, fields, body, raw = read_response(sock)
    assert not raw.startswith(b"HTTP/1.1 100"), raw
    assert (status, body) == (415, UNSUPPORTED)
    assert fields["content-type"] == "text/plain; charset=utf-8"


def test_refused_content_type_over_http2_does_not_wait_for_the_body(service):
    with RawH2() as conn:
        conn.request(1, "POST", "/start", extra=[("content-type", "text/plain")], end_stream=False)
        headers, body, reset, _ = conn.responses([1])[1]
    assert (headers[":status"], body) == ("415", UNSUPPORTED)


@pytest.mark.parametrize("first,second,status", [
    ("application/json", "text/plain", 200),
    ("text/plain", "application/json", 415),
])
def test_only_the_first_content_type_counts(service, first, second, status):
    got, _, body = post_start_http1(b'{"path":"/nonexistent/core","arg":""}', content_type=first,
                                    extra=[f"Content-Type: {second}"])
    assert got == status, body


# ---- Body collection: the size bound and a failing stream.

def test_announced_body_over_the_limit_gets_413_without_100_continue(service):
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1))
        status, _, body, raw = read_response(sock)
    assert not raw.startswith(b"HTTP/1.1 100"), raw
    assert (status, body) == (413, TOO_LARGE)


def test_announced_body_over_the_limit_over_http2_gets_413_unsent(service):
    with RawH2() as conn:
        conn.request(1, "POST", "/start", extra=[("content-type", "application/json"),
                                                 ("content-length", str(LIMIT + 1))], end_stream=False)
        headers, body, _, _ = conn.responses([1])[1]
    assert (headers[":status"], body) == ("413", TOO_LARGE)


def test_chunked_body_over_the_limit_gets_413(service):
    chunk = b" " * 65536
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(LIMIT // len(chunk)))
    request = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"1\r\n \r\n0\r\n\r\n")
    with socket.create_connection((HOST, PORT), timeout=20) as sock:
        # The reply may come while the rest is still being sent; the server may stop reading then.
        def send_all():
            try:
                sock.sendall(request)
            except OSError:
                pass
        sender = threading.Thread(target=send_all)
        sender.start()
        status, _, body, _ = read_response(sock)
        sender.join()
    assert (status, body) == (413, TOO_LARGE)


@SENDERS
def test_body_of_exactly_the_limit_is_decoded(service, send):
    prefix = b'{"path":"/nonexistent/core","arg":"x"}'
    status, _, body = send(prefix + b" " * (LIMIT - len(prefix)))
    assert status == 200, body
    assert not body.startswith(b"Request body"), body


def test_body_cut_short_is_a_read_error(service):
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 100\r\n\r\n{\"path\":")
        sock.shutdown(socket.SHUT_WR)
        status, fields, body, _ = read_response(sock)
    assert status == 400
    assert body.startswith(b"Request body read error: ") and len(body) > len(b"Request body read error: "), body
    assert fields["content-type"] == "text/plain; charset=utf-8"


# ---- Decoding.

@dataclass
class Case:
    label: str
    body: bytes
    message: str  # after "Request body deserialize error: "
    content_type: str = "application/json"


EDGE_CASES = [
    Case("empty body", b"", "EOF while parsing a value at line 1 column 0"),
    Case("empty body without content type", b"", "EOF while parsing a value at line 1 column 0", None),
    Case("empty object", b"{}", "missing field `path` at line 1 column 2"),
    Case("path only", b'{"path":"a"}', "missing field `arg` at line 1 column 12"),
    Case("empty array", b"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"),
    Case("integer path", b'{"path":1,"arg":"x"}', "invalid type: integer `1`, expected a string at line 1 column 9"),
    Case("text after the body", b'{"path":"a","arg":"b"} x', "trailing characters at line 1 column 24"),
    Case("repeated path", b'{"path":"a","path":"b"}', "duplicate field `path` at line 1 column 18"),
    Case("byte-order mark", b'\xef\xbb\xbf{"path":"a","arg":"b"}', "expected value at line 1 column 1"),
    Case("three elements", b'["a","b","c"]', "trailing characters at line 1 column 10"),
    Case("trailing comma", b'["a","b",]', "trailing comma at line 1 column 10"),
    Case("capital Path", b'{"Path":"a","arg":"b"}', "missing field `path` at line 1 column 22"),
    Case("null path", b'{"path":null,"arg":"b"}', "invalid type: null, expected a string at line 1 column 12"),
    Case("float arg", b'{"path":"a","arg":1e5}', "invalid type: floating point `100000.0`, expected a string at line 1 column 21"),
    Case("charset named is ignored", '"é"'.encode(), 'invalid type: string "é", expected struct StartParams at line 1 column 4',
         "application/json;charset=iso-8859-1"),
    Case("invalid UTF-8", b'{"path":"\xff","arg":"b"}', "invalid unicode code point at line 1 column 11"),
]


@SENDERS
@pytest.mark.parametrize("case", EDGE_CASES, ids=[c.label for c in EDGE_CASES])
def test_malformed_body_gets_400_with_the_message(service, send, case):
    status, fields, body = send(case.body, content_type=case.content_type)
    assert (status, body.decode()) == (400, MALFORMED.decode() + case.message)
    assert fields["content-type"] == "text/plain; charset=utf-8"


ACCEPTED = [
    b'{"arg":"-d","path":"D:\\\\core.exe","extra":[1,{"y":null}]}',
    b'["D:\\\\core.exe","-d"]',
    b'{"path":"D:\\\\core.exe","arg":"-d"}',
]


@SENDERS
@pytest.mark.parametrize("body", ACCEPTED, ids=["object with extra member", "array form", "object form"])
def test_accepted_bodies_reach_verification(service, send, body):
    status, _, reply = send(body)
    assert status == 200, reply
    assert not reply.startswith(b"Request body"), reply


def recorded_sample():
    with open(DATA_FILE, encoding="utf-8") as f:
        cases = [json.loads(line) for line in f if line.strip()]
    return cases[::20]  # 30 cases spread over the whole file


SAMPLE = recorded_sample()


@SENDERS
@pytest.mark.parametrize("case", SAMPLE, ids=[c["name"] for c in SAMPLE])
def test_recorded_cases_end_to_end(service, send, case):
    status, _, reply = send(base64.b64decode(case["body_b64"]))
    if "error" in case:
        assert (status, reply.decode()) == (400, MALFORMED.decode() + case["error"])
    else:
        assert status == 200 and not reply.startswith(b"Request body"), reply


# ---- A refused start touches nothing.

def test_refused_start_changes_nothing(service):
    # A core that writes one line and then only sleeps: a refused start that slipped through would
    # retire it (before its reply) and start another in its place.
    marker = f"mark:decoding-{os.getpid()}-"
    status, _, _ = post_start_http1(json.dumps({"path": SAMPLE_CORE, "arg": marker + ";lines:1;sleep:60"}).encode())
    assert status == 200
    [core] = child_pids(service.proc.pid)
    assert wait_until(lambda: marker.encode() in (live_cmdline(core) or b"") and get_logs().endswith(b"line 1\n"))
    before = get_logs()

    refusals = [
        post_start_http1(b'{"path":"%s","arg":"x"}' % SAMPLE_CORE.encode(), content_type="text/plain"),
        post_start_http1(b'{"path":"%s","arg":1}' % SAMPLE_CORE.encode()),
        post_start_http1(b'["%s"]' % SAMPLE_CORE.encode()),
        post_start_http2(b'{"path":"%s","path":"x"}' % SAMPLE_CORE.encode()),
    ]
    assert [s for s, _, _ in refusals] == [415, 400, 400, 400]
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1))
        assert read_response(sock)[0] == 413

    assert child_pids(service.proc.pid) == [core]
    assert marker.encode() in (live_cmdline(core) or b""), "the core was replaced or ended"
    assert get_logs() == before
    status, _, _ = post_stop()
    assert status == 200
