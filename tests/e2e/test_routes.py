"""The route table's answers, the same over HTTP/1.1 and HTTP/2."""
import socket
from dataclasses import dataclass

import pytest

from conftest import ALLOWED_SHA256, HOST, PORT
from h2_raw import RawH2

UTF8 = "text/plain; charset=utf-8"
WRONG_METHOD = b"HTTP method not allowed"
DIGEST = ALLOWED_SHA256.encode()


@dataclass
class Row:
    label: str
    method: str
    path: str
    status: int
    content_type: str
    body: bytes
    fields: tuple = ()
    request_body: bytes = None


ROWS = [
    Row("ping", "GET", "/ping", 200, UTF8, DIGEST),
    Row("ping trailing slash", "GET", "/ping/", 200, UTF8, DIGEST),
    Row("ping extra segments", "GET", "/ping/extra/segments", 200, UTF8, DIGEST),
    Row("ping with query", "GET", "/ping?x=1", 200, UTF8, DIGEST),
    Row("upper-case segment", "GET", "/PING", 405, UTF8, WRONG_METHOD),
    Row("percent-encoded segment", "GET", "/p%69ng", 405, UTF8, WRONG_METHOD),
    Row("empty first segment", "GET", "//ping", 405, UTF8, WRONG_METHOD),
    Row("root", "GET", "/", 405, UTF8, WRONG_METHOD),
    Row("unknown segment", "GET", "/other", 405, UTF8, WRONG_METHOD),
    # A HEAD reply carries the length of the body it leaves out.
    Row("HEAD on a GET route", "HEAD", "/ping", 405, UTF8, b""),
    Row("POST on a GET route", "POST", "/ping", 405, UTF8, WRONG_METHOD),
    Row("PUT on a POST route", "PUT", "/stop", 405, UTF8, WRONG_METHOD),
    Row("DELETE on a GET route", "DELETE", "/logs", 405, UTF8, WRONG_METHOD),
    Row("GET on a POST route", "GET", "/start", 405, UTF8, WRONG_METHOD),
    Row("start with a text body", "POST", "/start", 415, UTF8, b"The request's content-type is not supported",
        fields=(("content-type", "text/plain"),), request_body=b'{"path": "x", "arg": ""}'),
    Row("stop without a body", "POST", "/stop", 200, UTF8, b""),
    Row("stop with a body", "POST", "/stop", 200, UTF8, b"",
        fields=(("content-type", "application/json"),), request_body=b'{"ignored": true}'),
    Row("logs of a fresh service", "GET", "/logs", 200, "text/plain", b""),
]


def over_http1(row):
    head = [f"{row.method} {row.path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    head += [f"{name}: {value}" for name, value in row.fields]
    if row.request_body is not None:
        head.append(f"Content-Length: {len(row.request_body)}")
    data = ("\r\n".join(head) + "\r\n\r\n").encode() + (row.request_body or b"")
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(data)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    assert lines[0].startswith("HTTP/1.1 "), lines[0]
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


def over_http2(row):
    with RawH2() as conn:
        extra = list(row.fields)
        if row.request_body is not None:
            extra.append(("content-length", str(len(row.request_body))))
        conn.request(1, row.method, row.path, extra=extra, end_stream=row.request_body is None)
        if row.request_body is not None:
            conn.data(1, row.request_body)
        headers, body, reset, _ = conn.responses([1])[1]
    assert reset is None, f"stream reset with {reset}"
    status = int(headers.pop(":status"))
    return status, headers, body


@pytest.mark.parametrize("send", [over_http1, over_http2], ids=["http1", "http2"])
@pytest.mark.parametrize("row", ROWS, ids=[r.label for r in ROWS])
def test_route_table(service, send, row):
    status, fields, body = send(row)
    assert (status, body) == (row.status, row.body)
    assert fields.get("content-type") == row.content_type
    full_length = len(WRONG_METHOD) if row.method == "HEAD" else len(row.body)
    assert fields.get("content-length") == str(full_length)
    assert "date" in fields
