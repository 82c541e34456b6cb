"""Minimal clients over plain sockets: a frame-level HTTP/2 client, for requests a well-behaved client
library refuses to send (oversized header lists, malformed fields) and for reading exactly what the
server writes; a client-library exchange of several GET streams; and a reader for one HTTP/1 reply."""
import contextlib
import socket

import h2.config
import h2.connection
import h2.events
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, HeadersFrame, SettingsFrame,
                              WindowUpdateFrame)

from conftest import HOST, PORT

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MAX_FRAME = 16384


class ConnectionClosed(Exception):
    pass


class RawH2:
    def __init__(self, timeout=10.0, settings=None):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buf = b""
        self.held = None
        self.sock.sendall(PREFACE + SettingsFrame(0, settings=settings or {}).serialize())
        # Keep the server's windows open however much the tests read.
        self.sock.sendall(WindowUpdateFrame(0, window_increment=2**30).serialize())

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, *frames):
        data = b"".join(f.serialize() for f in frames)
        if self.held is not None:
            self.held.append(data)
        else:
            self.sock.sendall(data)

    @contextlib.contextmanager
    def one_write(self):
        """Frames sent inside the block leave together, in one write, when it ends."""
        self.held = []
        try:
            yield
        finally:
            held, self.held = self.held, None
            self.sock.sendall(b"".join(held))

    def header_frames(self, stream_id, fields, end_stream=True):
        """HEADERS (and CONTINUATION) frames carrying `fields`, encoded with this connection's HPACK state."""
        block = self.encoder.encode(fields)
        chunks = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
        frames = [HeadersFrame(stream_id, chunks[0])]
        frames += [ContinuationFrame(stream_id, c) for c in chunks[1:]]
        if end_stream:
            frames[0].flags.add("END_STREAM")
        frames[-1].flags.add("END_HEADERS")
        return frames

    def request(self, stream_id, method, path, extra=(), end_stream=True):
        fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1")]
        self.send(*self.header_frames(stream_id, fields + list(extra), end_stream))

    def data(self, stream_id, payload, end_stream=True):
        frame = DataFrame(stream_id, payload)
        if end_stream:
            frame.flags.add("END_STREAM")
        self.send(frame)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionClosed()
            self.buf += chunk

    def read_frame(self):
        self._fill(9)
        frame, length = Frame.parse_frame_header(memoryview(self.buf[:9]))
        self._fill(9 + length)
        frame.parse_body(memoryview(self.buf[9:9 + length]))
        self.buf = self.buf[9 + length:]
        if isinstance(frame, HeadersFrame):
            frame.decoded = self.decoder.decode(frame.data, raw=False)
        return frame

    def read_until_closed(self):
        frames = []
        try:
            while True:
                frames.append(self.read_frame())
        except ConnectionClosed:
            return frames

    def responses(self, stream_ids):
        """Reads until every stream in `stream_ids` has ended or been reset; returns
        {stream_id: (headers dict, body bytes, reset error code or None)}."""
        pending = set(stream_ids)
        out = {sid: [None, b"", None] for sid in stream_ids}
        while pending:
            frame = self.read_frame()
            sid = frame.stream_id
            if sid not in out:
                continue
            if isinstance(frame, HeadersFrame):
                out[sid][0] = dict(frame.decoded)
                out[sid].append([name for name, _ in frame.decoded])
            elif isinstance(frame, DataFrame):
                out[sid][1] += frame.data
            elif frame.type == 0x3:  # RST_STREAM
                out[sid][2] = frame.error_code
                pending.discard(sid)
            if "END_STREAM" in frame.flags:
                pending.discard(sid)
        return {sid: tuple(v) for sid, v in out.items()}


def read_http1_reply(sock, head_only=False):
    """One reply of known length; the connection stays open, so this side closes it first and the
    server's port is left without a TIME_WAIT that would trouble later binds."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, f"connection closed before the reply head ended: {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(fields["content-length"])
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, "connection closed before the reply body ended"
        body += chunk
    return lines[0], fields, body


def client_connection():
    """A client-side h2 connection (the h2 library) with its preface and settings queued."""
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    return conn


def send_gets(conn, paths):
    """Queues a GET stream per path on `conn`; returns {stream id: path}."""
    streams = {}
    for path in paths:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":path", path),
                                (":authority", "127.0.0.1")], end_stream=True)
        streams[sid] = path
    return streams


def exchange(sock, conn, streams):
    """Sends what `conn` has queued and reads until every stream in `streams` has ended, acknowledging
    the data as it comes. Returns ({stream id: status}, {stream id: body})."""
    sock.sendall(conn.data_to_send())
    status, bodies, ended = {}, {sid: b"" for sid in streams}, set()
    while len(ended) < len(streams):
        data = sock.recv(65536)
        assert data, "the connection closed before every stream was answered"
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                status[event.stream_id] = dict(event.headers)[":status"]
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                ended.add(event.stream_id)
        sock.sendall(conn.data_to_send())
    return status, bodies

