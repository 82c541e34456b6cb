"""A frame-level HTTP/2 client over a plain socket, for requests a well-behaved client library refuses
to send (oversized header lists, malformed fields) and for reading exactly what the server writes."""
import socket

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
        self.sock.sendall(b"".join(f.serialize() for f in frames))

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
