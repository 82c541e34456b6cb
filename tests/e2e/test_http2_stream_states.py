"""HTTP/2 stream states around an early answer: the server answers a request as soon as its head is
routed. Frames that arrive with the request, before the answer, are judged as the stream's state
requires. Once the answer has gone out in full while the client is still sending, the server resets
the stream with NO_ERROR (RFC 9113 section 8.1), and frames of that stream the client sends
afterwards are ignored, as frames on a stream this side reset must be (section 5.1); a stream the
client itself had ended is judged as before."""
import pytest
from hyperframe.frame import GoAwayFrame, RstStreamFrame, WindowUpdateFrame

from h2_raw import RawH2

NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
FLOW_CONTROL_ERROR = 0x3
STREAM_CLOSED = 0x5
CANCEL = 0x8
BODY_BOUND = 1024 * 1024

GET_PING = ("GET", "/ping", [])


def trailers(conn, sid, fields, end_stream=True):
    conn.send(*conn.header_frames(sid, fields, end_stream=end_stream))


# Each row: label, the request (method, path, extra fields), whether its HEADERS end the stream, its
# answer's status, the stream the request goes on (1 unless the row needs room below it), the
# offending frames, and the outcome: ("stream", code) for RST_STREAM on that stream, ("connection",
# code) for GOAWAY.
ROWS = [
    ("DATA after the client reset the stream", GET_PING, False, "200", 1,
     lambda c, s: (c.send(RstStreamFrame(s, error_code=CANCEL)), c.data(s, b"x")),
     ("connection", STREAM_CLOSED)),
    ("HEADERS after the client reset the stream", GET_PING, False, "200", 1,
     lambda c, s: (c.send(RstStreamFrame(s, error_code=CANCEL)), trailers(c, s, [("x-t", "1")])),
     ("connection", STREAM_CLOSED)),
    ("DATA after END_STREAM", GET_PING, True, "200", 1,
     lambda c, s: c.data(s, b"x"),
     ("connection", STREAM_CLOSED)),
    ("HEADERS after END_STREAM", GET_PING, True, "200", 1,
     lambda c, s: trailers(c, s, [("x-t", "1")]),
     ("connection", STREAM_CLOSED)),
    ("HEADERS opening a stream id lower than one used", GET_PING, True, "200", 5,
     lambda c, s: c.request(3, "GET", "/ping"),
     ("connection", PROTOCOL_ERROR)),
    # A stream error that the library treats as a connection error, as RFC 9113 section 5.4.1 allows.
    ("WINDOW_UPDATE of 0 on the stream", GET_PING, False, "200", 1,
     lambda c, s: c.send(WindowUpdateFrame(s, window_increment=0)),
     ("connection", PROTOCOL_ERROR)),
    ("stream window pushed past 2^31-1", GET_PING, False, "200", 1,
     lambda c, s: c.send(WindowUpdateFrame(s, window_increment=2**31 - 1)),
     ("stream", FLOW_CONTROL_ERROR)),
    ("pseudo-header field in the trailers", GET_PING, False, "200", 1,
     lambda c, s: trailers(c, s, [(":path", "/ping")]),
     ("stream", PROTOCOL_ERROR)),
    ("second HEADERS without END_STREAM", GET_PING, False, "200", 1,
     lambda c, s: trailers(c, s, [("x-t", "1")], end_stream=False),
     ("stream", PROTOCOL_ERROR)),
    ("content-length above the DATA received", ("GET", "/ping", [("content-length", "10")]), False, "200", 1,
     lambda c, s: c.data(s, b"abc"),
     ("stream", PROTOCOL_ERROR)),
    ("content-length below one DATA frame", ("GET", "/ping", [("content-length", "1")]), False, "200", 1,
     lambda c, s: c.data(s, b"abc"),
     ("stream", PROTOCOL_ERROR)),
    ("content-length below the sum of DATA frames", ("GET", "/ping", [("content-length", "4")]), False, "200",
     1, lambda c, s: (c.data(s, b"abc", end_stream=False), c.data(s, b"de")),
     ("stream", PROTOCOL_ERROR)),
    ("content-length mismatch after an early 405", ("GET", "/other", [("content-length", "10")]), False, "405",
     1, lambda c, s: c.data(s, b"abc"),
     ("stream", PROTOCOL_ERROR)),
    ("content-length mismatch after an early 415",
     ("POST", "/start", [("content-type", "text/plain"), ("content-length", "10")]), False, "415", 1,
     lambda c, s: c.data(s, b"abc"),
     ("stream", PROTOCOL_ERROR)),
]


def read_outcome(conn, sid):
    """The first RST_STREAM on `sid` or GOAWAY, whichever comes first, as (kind, code)."""
    while True:
        frame = conn.read_frame()
        if isinstance(frame, GoAwayFrame):
            return "connection", frame.error_code
        if isinstance(frame, RstStreamFrame) and frame.stream_id == sid:
            return "stream", frame.error_code


@pytest.mark.parametrize("label,request_,ends,status,sid,offend,outcome", ROWS, ids=[row[0] for row in ROWS])
def test_frames_sent_with_the_request_are_judged(service, label, request_, ends, status, sid, offend, outcome):
    method, path, extra = request_
    with RawH2() as conn:
        # In one write: all of it is received before the request's handler runs.
        with conn.one_write():
            conn.request(sid, method, path, extra=extra, end_stream=ends)
            offend(conn, sid)
        assert read_outcome(conn, sid) == outcome
        if outcome[0] == "stream":
            # A stream error leaves the connection serving.
            conn.request(sid + 6, "GET", "/ping")
            assert conn.responses([sid + 6])[sid + 6][0][":status"] == "200"
        else:
            conn.read_until_closed()


@pytest.mark.parametrize("label,request_,ends,status,sid,offend,outcome", ROWS, ids=[row[0] for row in ROWS])
def test_frames_after_the_answer(service, label, request_, ends, status, sid, offend, outcome):
    method, path, extra = request_
    with RawH2() as conn:
        conn.request(sid, method, path, extra=extra, end_stream=ends)
        headers, _, reset, _ = conn.responses([sid])[sid]
        assert reset is None and headers[":status"] == status
        if ends:
            # The client had ended the stream: it closed with the answer, and what follows is judged.
            offend(conn, sid)
            assert read_outcome(conn, sid) == outcome
            conn.read_until_closed()
            return
        # Still open on the client's side: told to stop sending, without error.
        assert read_outcome(conn, sid) == ("stream", NO_ERROR)
        offend(conn, sid)
        conn.request(sid + 6, "GET", "/ping")
        after = conn.responses([sid + 6])[sid + 6]
        assert after[0][":status"] == "200" and after[2] is None


class FlowControlledSender:
    """Sends DATA within the windows the server grants, reading its WINDOW_UPDATEs as they are needed;
    every other frame read on the way is kept in `frames`."""

    def __init__(self, conn):
        self.conn = conn
        self.connection_window = 65_535  # the server's raise to 1 MiB arrives as a WINDOW_UPDATE
        self.stream_windows = {}
        self.frames = []

    def send(self, sid, size, end_stream):
        self.stream_windows.setdefault(sid, BODY_BOUND)
        while size:
            while min(self.connection_window, self.stream_windows[sid]) == 0:
                self._read()
            n = min(size, 16_384, self.connection_window, self.stream_windows[sid])
            size -= n
            self.conn.data(sid, b"x" * n, end_stream=end_stream and size == 0)
            self.connection_window -= n
            self.stream_windows[sid] -= n

    def _read(self):
        frame = self.conn.read_frame()
        if isinstance(frame, WindowUpdateFrame):
            if frame.stream_id == 0:
                self.connection_window += frame.window_increment
            else:
                self.stream_windows[frame.stream_id] = (self.stream_windows.get(frame.stream_id, BODY_BOUND)
                                                        + frame.window_increment)
        else:
            self.frames.append(frame)

    def read_until(self, predicate):
        while not any(predicate(f) for f in self.frames):
            self._read()


def test_an_answered_request_still_sending_is_reset_and_its_data_in_flight_ignored(service):
    """A request answered before its body ended is reset with NO_ERROR right after the answer. DATA the
    client had already sent is ignored, not a protocol error, and its connection-level credit comes
    back: two such bodies that together outgrow the connection window leave the connection serving."""
    with RawH2() as conn:
        sender = FlowControlledSender(conn)
        for sid in (1, 3):
            conn.request(sid, "GET", "/ping", end_stream=False)
            sender.read_until(lambda f, sid=sid: isinstance(f, RstStreamFrame) and f.stream_id == sid)
            sender.send(sid, BODY_BOUND - 16_384, end_stream=True)
        conn.request(5, "GET", "/ping")
        sender.read_until(lambda f: f.stream_id == 5 and "END_STREAM" in f.flags)
        resets = [f for f in sender.frames if isinstance(f, (RstStreamFrame, GoAwayFrame))]
        assert [(type(f), f.stream_id, f.error_code) for f in resets] == [(RstStreamFrame, 1, NO_ERROR),
                                                                          (RstStreamFrame, 3, NO_ERROR)]
        # The reset follows the complete answer, never cuts it.
        for sid in (1, 3):
            ends = [i for i, f in enumerate(sender.frames) if f.stream_id == sid and "END_STREAM" in f.flags]
            reset_at = [i for i, f in enumerate(sender.frames) if isinstance(f, RstStreamFrame) and f.stream_id == sid]
            assert ends and ends[0] < reset_at[0]
