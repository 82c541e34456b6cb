"""HTTP/2 with prior knowledge on the control port: settings, replies, concurrency and the limits that
protect a connection."""
import email.utils
import os
import socket
import subprocess
import time

import pytest
from hyperframe.frame import (GoAwayFrame, HeadersFrame, PingFrame, RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

import hpack
from conftest import ALLOWED_SHA256, HOST, PORT
from h2_raw import RawH2, client_connection, exchange, read_http1_reply, send_gets

PROTOCOL_ERROR = 0x1
ENHANCE_YOUR_CALM = 0xB
CONNECTION_SPECIFIC = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}
MAX_HEADER_LIST = 16_777_216
JSON = [("content-type", "application/json")]


def field_size(name, value):
    return len(name) + len(value) + 32


def http1_get(path):
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        status_line, fields, body = read_http1_reply(sock)
    return int(status_line.split()[1]), fields, body


def test_server_announces_its_settings_and_connection_window(service):
    with RawH2() as conn:
        first = conn.read_frame()
        assert isinstance(first, SettingsFrame) and "ACK" not in first.flags
        assert first.settings == {
            SettingsFrame.MAX_CONCURRENT_STREAMS: 100,
            SettingsFrame.INITIAL_WINDOW_SIZE: 1_048_576,
            SettingsFrame.MAX_FRAME_SIZE: 16_384,
            SettingsFrame.MAX_HEADER_LIST_SIZE: MAX_HEADER_LIST,
        }
        # The connection window starts at 65,535 and is raised to 1,048,576.
        frames = [conn.read_frame() for _ in range(2)]
        updates = [f for f in frames if isinstance(f, WindowUpdateFrame)]
        assert [(u.stream_id, u.window_increment) for u in updates] == [(0, 1_048_576 - 65_535)]


def test_ping_over_http2_equals_the_http1_reply(service):
    h1_status, h1_fields, h1_body = http1_get("/ping")
    with RawH2() as conn:
        conn.request(1, "GET", "/ping")
        headers, body, reset, names = conn.responses([1])[1]
    assert reset is None
    assert headers[":status"] == "200" == str(h1_status)
    assert headers["content-type"] == "text/plain; charset=utf-8" == h1_fields["content-type"]
    assert headers["content-length"] == "64" == h1_fields["content-length"]
    assert body == ALLOWED_SHA256.encode() == h1_body
    assert sorted(names) == sorted([":status", "content-type", "content-length", "date"])
    assert not CONNECTION_SPECIFIC & set(names)
    date = email.utils.parsedate_to_datetime(headers["date"])
    assert headers["date"].endswith(" GMT") and len(headers["date"]) == 29
    assert abs(date.timestamp() - time.time()) < 5


def test_many_streams_on_one_connection_are_all_answered(service):
    """Uses a regular client library: the streams are opened before any response is read."""
    conn = client_connection()
    requests = send_gets(conn, ["/ping", "/logs", "/other", "/ping/x"] * 10)
    with socket.create_connection((HOST, PORT), timeout=10) as sock:
        status, bodies = exchange(sock, conn, requests)
    expected = {"/ping": ("200", ALLOWED_SHA256.encode()), "/ping/x": ("200", ALLOWED_SHA256.encode()),
                "/logs": ("200", b""), "/other": ("405", b"HTTP method not allowed")}
    for sid, path in requests.items():
        assert (status[sid], bodies[sid]) == expected[path], (sid, path)


def test_a_get_is_answered_before_its_stream_ends(service):
    """Routes that never read a body are answered at the end of the head; the stream is then reset with
    NO_ERROR, so that a client waiting to finish its request before it reads is not left hanging, and a
    late body is ignored: the connection goes on serving."""
    with RawH2() as conn:
        conn.request(1, "GET", "/ping", end_stream=False)
        headers, body, reset, _ = conn.responses([1])[1]
        assert headers[":status"] == "200" and body == ALLOWED_SHA256.encode()
        frame = conn.read_frame()
        assert (type(frame), frame.stream_id, frame.error_code) == (RstStreamFrame, 1, 0)
        conn.data(1, b"late body", end_stream=True)
        conn.request(3, "GET", "/ping")
        frames = []
        while not frames or not (frames[-1].stream_id == 3 and "END_STREAM" in frames[-1].flags):
            frames.append(conn.read_frame())
    assert not [f for f in frames if isinstance(f, (RstStreamFrame, GoAwayFrame))]


def test_curl_posting_a_body_to_a_route_that_answers_at_once_never_hangs(service):
    """/stop answers at the end of the head, often before curl has sent its body. Without the reset
    after the answer, curl 7.88 waits for the stream to end until its timeout. With it, curl ends at
    once; when the reset reaches it while its upload is still pending, that curl reports error 92
    instead of the reply, which no timing of the reset avoids (curl's own handling of an early answer)."""
    hung = []
    answered = 0
    for attempt in range(100):
        started = time.monotonic()
        run = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                              "--http2-prior-knowledge", "-X", "POST", "--data-binary", "hello",
                              f"http://{HOST}:{PORT}/stop"], capture_output=True, text=True)
        if run.returncode == 0 and run.stdout == "200":
            answered += 1
        elif run.returncode != 92 or time.monotonic() - started > 2:
            hung.append((attempt, run.returncode, run.stdout, run.stderr))
    assert not hung, f"{len(hung)} of 100 runs hung or failed otherwise, first: {hung[:3]}"
    assert answered > 0


@pytest.mark.parametrize("path", ["/ping#x", "/ping?a=1#x", "/ping/#/x", "/pi#ng"])
def test_a_fragment_in_the_path_is_cut_as_over_http1(service, path):
    h1_status, _, h1_body = http1_get(path)
    with RawH2() as conn:
        conn.request(1, "GET", path)
        headers, body, reset, _ = conn.responses([1])[1]
    assert (int(headers[":status"]), body) == (h1_status, h1_body)
    assert h1_status == (405 if path == "/pi#ng" else 200)


REFUSED_STREAM = 0x7


@pytest.mark.parametrize("acknowledged", [False, True], ids=["settings-unacknowledged", "settings-acknowledged"])
def test_at_most_100_streams_are_open_at_once(service, acknowledged):
    """Streams whose handlers wait for their bodies stay open and count against the limit. One past it
    is refused while the client has not acknowledged the limit; once it has, exceeding it is the
    connection error the library makes of it."""
    json = [("content-type", "application/json")]
    with RawH2() as conn:
        if acknowledged:
            conn.send(SettingsFrame(0, flags=["ACK"]))
        open_ids = list(range(1, 201, 2))
        for sid in open_ids:
            conn.request(sid, "POST", "/start", extra=json, end_stream=False)
        conn.request(201, "GET", "/ping")
        while True:
            frame = conn.read_frame()
            assert frame.stream_id not in open_ids, "a stream waiting for its body was answered or reset"
            if isinstance(frame, (RstStreamFrame, GoAwayFrame)):
                break
        if acknowledged:
            assert isinstance(frame, GoAwayFrame) and frame.error_code == PROTOCOL_ERROR
            return
        assert (type(frame), frame.stream_id, frame.error_code) == (RstStreamFrame, 201, REFUSED_STREAM)
        # Ending one of them makes room for the next.
        conn.data(1, b"[", end_stream=True)
        assert conn.responses([1])[1][0][":status"] == "400"
        conn.request(203, "GET", "/ping")
        assert conn.responses([203])[203][0][":status"] == "200"


def oversized_fields(total):
    """Regular fields that bring a request's header list to `total` bytes as HTTP/2 counts them, most
    of them repeats that HPACK sends as one-byte table references."""
    base = [(":method", "GET"), (":scheme", "http"), (":path", "/ping"), (":authority", "127.0.0.1")]
    remaining = total - sum(field_size(n, v) for n, v in base)
    name, value = "x-pad", "a" * 4000
    count, rest = divmod(remaining, field_size(name, value))
    fields = [(name, value)] * count
    if rest:
        # A last, shorter field makes the sum exact (it needs room for its own 32 + name).
        assert rest >= 32 + len("x-end") + 1
        fields.append(("x-end", "b" * (rest - 32 - len("x-end"))))
    assert sum(field_size(n, v) for n, v in base + fields) == total
    return base, fields


@pytest.mark.parametrize("total,expected", [
    (MAX_HEADER_LIST, "200"),
    (MAX_HEADER_LIST + 1, "431"),
    (MAX_HEADER_LIST + 5_000_000, "431"),
], ids=["at-the-limit", "one-byte-over", "far-over"])
def test_header_list_size_limit(service, total, expected):
    base, fields = oversized_fields(total)
    with RawH2() as conn:
        conn.send(*conn.header_frames(1, base + fields))
        headers, body, reset, names = conn.responses([1])[1]
        assert reset is None
        assert headers[":status"] == expected
        if expected == "431":
            assert body == b"" and headers["content-length"] == "0"
            assert "content-type" not in headers
        else:
            assert body == ALLOWED_SHA256.encode()
        # The dropped fields were still decoded: the compression state stays in step and the
        # connection goes on serving.
        conn.request(3, "GET", "/ping", extra=[("x-pad", "a" * 4000)])
        headers, body, reset, _ = conn.responses([3])[3]
        assert headers[":status"] == "200" and body == ALLOWED_SHA256.encode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


@pytest.mark.skipif(bool(os.environ.get("NORVALE_WINE")), reason="reads the service's /proc entry")
def test_hpack_references_do_not_multiply_a_streams_memory(service):
    """One 4,001-byte field enters the HPACK table once; never-ending start requests then name it
    4,150 times each, one byte per reference (about 4 KiB sent per stream, 16 MiB of header list as
    HTTP/2 counts it, still within the limit). A stream that copied its fields would hold those
    16 MiB; only the fields a route reads may be kept."""
    streams = 40
    name, value = "x-pad", "a" * (4001 - len("x-pad"))
    # :method POST, :scheme http (static table), :path /start, :authority 127.0.0.1 (not indexed), so
    # that the padding field stays at dynamic table index 62 (0xbe).
    head = b"\x83\x86\x04\x06/start\x01\x09127.0.0.1"
    with RawH2() as conn:
        conn.send(PingFrame(0, opaque_data=b"baseline"))
        while not isinstance(conn.read_frame(), PingFrame):
            pass
        before = rss_kib(service.proc.pid)
        insert = hpack.Encoder().encode([(name, value)])
        for i in range(streams):
            block = head + (insert + b"\xbe" * 4149 if i == 0 else b"\xbe" * 4150)
            conn.send(HeadersFrame(1 + 2 * i, block, flags=["END_HEADERS"]))
        # Frames are handled in order: once the PING is answered, every head has been taken in.
        conn.send(PingFrame(0, opaque_data=b"measured"))
        frame = conn.read_frame()
        while not (isinstance(frame, PingFrame) and frame.opaque_data == b"measured"):
            assert not isinstance(frame, (GoAwayFrame, RstStreamFrame)), frame
            frame = conn.read_frame()
        growth_kib = rss_kib(service.proc.pid) - before
        # The streams are alive, waiting for their bodies, and the service goes on serving.
        with RawH2() as other:
            other.request(1, "GET", "/ping")
            assert other.responses([1])[1][0][":status"] == "200"
    assert growth_kib < 8 * 1024, f"RSS grew by {growth_kib} KiB for {streams} streams"


def send_malformed(conn, stream_id):
    # Upper-case field names are malformed in HTTP/2; the server resets the stream.
    conn.request(stream_id, "GET", "/ping", extra=[("X-Upper", "1")])


def test_internal_resets_are_capped_per_connection(service):
    with RawH2() as conn:
        sid = 1
        resets = []
        # In batches, reading the answers in between, as a client that reads its socket would.
        while len(resets) < 1024:
            batch = []
            for _ in range(min(64, 1024 - len(resets))):
                send_malformed(conn, sid)
                batch.append(sid)
                sid += 2
            for got_sid, (_, _, reset, *_) in conn.responses(batch).items():
                resets.append((got_sid, reset))
        assert all(code == PROTOCOL_ERROR for _, code in resets)
        assert len(resets) == 1024
        # The connection is still in order: a good request is answered.
        conn.request(sid, "GET", "/ping")
        assert conn.responses([sid])[sid][0][":status"] == "200"
        sid += 2
        # The 1,025th protocol error ends the connection instead of resetting the stream.
        send_malformed(conn, sid)
        frames = conn.read_until_closed()
    assert not [f for f in frames if isinstance(f, RstStreamFrame)]
    goaways = [f for f in frames if isinstance(f, GoAwayFrame)]
    assert len(goaways) == 1
    assert goaways[0].error_code == ENHANCE_YOUR_CALM
    assert goaways[0].additional_data == b"too_many_internal_resets"


def test_resets_the_server_chooses_do_not_count(service):
    """A request whose body goes past the bound is reset with NO_ERROR once it is answered; that is not
    a client error and never adds up to the cap."""
    too_long = JSON + [("content-length", str(1024 * 1024 + 1))]
    with RawH2() as conn:
        sid = 1
        for _ in range(1100 // 50):
            batch = list(range(sid, sid + 100, 2))
            for s in batch:
                conn.request(s, "POST", "/start", extra=too_long, end_stream=False)
            statuses, resets = {}, {}
            while len(resets) < len(batch):
                frame = conn.read_frame()
                if isinstance(frame, HeadersFrame):
                    statuses[frame.stream_id] = dict(frame.decoded)[":status"]
                elif isinstance(frame, RstStreamFrame):
                    resets[frame.stream_id] = frame.error_code
            assert set(statuses.values()) == {"413"} and set(resets.values()) == {0}
            sid += 100
        conn.request(sid, "GET", "/ping")
        assert conn.responses([sid])[sid][0][":status"] == "200"


def break_with_protocol_error(conn):
    # HEADERS on stream 0, which must carry a stream id: a connection error.
    conn.sock.sendall(b"\x00\x00\x00\x01\x04\x00\x00\x00\x00")
    frames = conn.read_until_closed()
    assert any(isinstance(f, GoAwayFrame) and f.error_code == PROTOCOL_ERROR for f in frames)


def disconnect_mid_request(conn):
    conn.request(1, "POST", "/start", extra=[("content-type", "application/json")], end_stream=False)
    conn.data(1, b'{"path": "', end_stream=False)
    conn.request(3, "POST", "/stop", end_stream=False)
    conn.sock.shutdown(socket.SHUT_RDWR)


@pytest.mark.parametrize("breakage", [break_with_protocol_error, disconnect_mid_request],
                         ids=["protocol-error", "disconnect"])
def test_a_broken_connection_leaves_others_alone(service, breakage):
    with RawH2() as other:
        with RawH2() as bad:
            breakage(bad)
        other.request(1, "GET", "/ping")
        assert other.responses([1])[1][0][":status"] == "200"
    with RawH2() as fresh:
        fresh.request(1, "GET", "/ping")
        assert fresh.responses([1])[1][0][":status"] == "200"


def test_a_burst_of_pings_is_answered_in_full(service):
    """Far more PINGs than the library lets queue unanswered arrive in one go; the server takes its
    answers out as it goes instead of treating the burst as a flood."""
    with RawH2() as conn:
        conn.send(*[PingFrame(0, opaque_data=i.to_bytes(8, "big")) for i in range(5000)])
        acks = []
        while len(acks) < 5000:
            frame = conn.read_frame()
            if isinstance(frame, PingFrame) and "ACK" in frame.flags:
                acks.append(int.from_bytes(frame.opaque_data, "big"))
    assert acks == list(range(5000))


def read_until_window_update(conn, stream_id):
    while True:
        frame = conn.read_frame()
        if isinstance(frame, WindowUpdateFrame) and frame.stream_id == stream_id:
            return



def test_a_start_body_is_awaited_while_other_streams_are_answered(service):
    with RawH2() as conn:
        conn.request(1, "POST", "/start", extra=JSON, end_stream=False)
        conn.data(1, b"{", end_stream=False)
        # Stream 1's handler is waiting for the rest of its body; the connection goes on.
        conn.request(3, "GET", "/ping")
        got = conn.responses([3])
        assert got[3][0][":status"] == "200"
        conn.data(1, b"}", end_stream=True)
        headers, body, reset, _ = conn.responses([1])[1]
    assert reset is None
    assert headers[":status"] == "400"
    assert body.startswith(b"Request body deserialize error: ")


@pytest.mark.parametrize("announce", [False, True], ids=["streamed", "announced"])
def test_a_start_body_over_the_limit_is_refused(service, announce):
    limit = 1024 * 1024
    extra = JSON + ([("content-length", str(limit + 1))] if announce else [])
    with RawH2() as conn:
        conn.request(1, "POST", "/start", extra=extra, end_stream=False)
        if not announce:
            # Within the stream's initial window, then wait for the server to open it further.
            chunk = b"x" * 16384
            for _ in range(40):
                conn.data(1, chunk, end_stream=False)
            read_until_window_update(conn, 1)
            sent = 40 * 16384
            while sent <= limit:
                conn.data(1, chunk[:min(16384, limit + 1 - sent)], end_stream=False)
                sent += min(16384, limit + 1 - sent)
        headers, body, reset, _ = conn.responses([1])[1]
        assert reset is None
        assert (headers[":status"], body) == ("413", b"Request body read error: length limit exceeded")
        conn.request(3, "GET", "/ping")
        assert conn.responses([3])[3][0][":status"] == "200"


def test_a_body_reset_by_the_client_ends_only_that_stream(service):
    with RawH2() as conn:
        conn.request(1, "POST", "/start", extra=JSON, end_stream=False)
        conn.data(1, b'{"path": ', end_stream=False)
        conn.send(RstStreamFrame(1, error_code=0x8))  # CANCEL
        conn.request(3, "GET", "/ping")
        conn.request(5, "GET", "/logs")
        frames, ended = [], set()
        while ended != {3, 5}:
            frame = conn.read_frame()
            frames.append(frame)
            if frame.stream_id in (3, 5) and "END_STREAM" in frame.flags:
                ended.add(frame.stream_id)
    # The reset stream's handler fails to read its body; nothing is sent for it.
    assert not [f for f in frames if f.stream_id == 1]
    statuses = {f.stream_id: dict(f.decoded)[":status"] for f in frames if isinstance(f, HeadersFrame)}
    assert statuses == {3: "200", 5: "200"}
