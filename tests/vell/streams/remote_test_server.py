"""The HTTP server of the remote-file tests, on 127.0.0.1 only: serves files from a table,
counts connections and requests, and injects faults chosen by the first path segment
("/<mode>/<name>"), hostile ones too (a flood, a gzip bomb, a drip, a redirect loop), each
bounded in bytes and time. Run as a script it serves generated files, prints its port and stops
when its standard input closes."""
import http.server
import itertools
import select
import socket
import sys
import threading
import struct
import time
import zlib

HANDLER_TIMEOUT = 10.0
SILENCE_LIMIT = 10.0  # a silent fault never outlives this, nor the server
FLOOD_SIZE = 300 << 20
OVERSTATED_SIZE = 2_000_000_000
INFLATED_SIZE = 1 << 30
LOOP_LIMIT = 100
_inflating = []


def inflating_body():
    """A gzip body of about 1 MB whose contents are INFLATED_SIZE zero bytes, made once: one
    compressed 16 MiB block, repeated (a full flush makes each block stand alone), then an empty
    last block and the trailer."""
    if not _inflating:
        zeros = bytes(1 << 24)
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        block = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
        crc = 0
        for _ in range(INFLATED_SIZE >> 24):
            crc = zlib.crc32(zeros, crc)
        header = b"\x1f\x8b\x08\0\0\0\0\0\0\xff"
        trailer = struct.pack("<II", crc, INFLATED_SIZE & 0xFFFFFFFF)
        _inflating.append(header + block * (INFLATED_SIZE >> 24) + b"\x03\0" + trailer)
    return _inflating[0]


def generated(size):
    """The bytes of the generated file "gen<size>"."""
    return bytes(i % 251 for i in range(size))


class RemoteTestServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.files = {"error": b"error"}
        self.connections = 0
        self.requests = []
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.thread = None
        # Set by a test that has seen what it needs of an overstated transfer while it ran.
        self.end_overstated = threading.Event()

    @property
    def port(self):
        return self.server_address[1]

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()

    def count(self, name=None):
        with self.lock:
            return sum(1 for r in self.requests if name is None or r.endswith("/" + name))

    def body_of(self, name):
        if name in self.files:
            return self.files[name]
        if name.startswith("gen") and name[3:].isdigit():
            return generated(int(name[3:]))
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = HANDLER_TIMEOUT

    def setup(self):
        super().setup()
        # Headers and body go out apart: without this, keep-alive requests stall on delayed ACKs.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.server.lock:
            self.server.connections += 1

    def log_message(self, *args):
        pass

    def silence(self, seconds=SILENCE_LIMIT):
        """Nothing more, until the client goes away, the server stops or the limit passes."""
        deadline = time.monotonic() + seconds
        while not self.server.stopping.is_set() and time.monotonic() < deadline:
            readable, _, _ = select.select([self.request], [], [], 0.05)
            try:
                if readable and not self.request.recv(1, socket.MSG_PEEK):
                    break
            except OSError:
                break
        self.close_connection = True

    def send_body(self, body, length=None, extra=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for key, value in extra:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with self.server.lock:
            self.server.requests.append(self.path)
        path = self.path
        if path.startswith("http://"):  # asked as a proxy: the absolute form
            path = "/" + path.split("/", 3)[3]
        _, mode, name = (path.split("/", 2) + ["", ""])[:3]
        body = self.server.body_of(name)
        if mode == "connections":  # for a client in another process
            with self.server.lock:
                self.send_body(b"%d" % self.server.connections)
        elif mode == "404" or body is None:
            self.send_error(404)
        elif mode == "500":
            self.send_error(500)
        elif mode == "ok":
            self.send_body(body, extra=[("X-Cache", "HIT"), ("Set-Cookie", "secret=1")])
        elif mode == "slow":
            time.sleep(0.3)
            self.send_body(body)
        elif mode == "partial":  # promises twice the bytes it sends, then closes
            self.send_body(body, length=2 * len(body))
            self.close_connection = True
        elif mode == "overstated":  # promises OVERSTATED_SIZE bytes, sends the body, then
            self.send_body(body, length=OVERSTATED_SIZE)  # closes once let go (or the limit)
            self.wfile.flush()
            self.server.end_overstated.wait(SILENCE_LIMIT)
            self.close_connection = True
        elif mode == "unsized":  # no length and no chunks: the body ends where the connection does
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif mode == "reset":  # half the body, then a reset
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            self.close_connection = True
        elif mode == "stall":  # one chunk, then nothing
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:1])
            self.wfile.flush()
            self.silence()
        elif mode == "mute":  # never a first byte
            self.silence()
        elif mode == "drip":  # the headers, then the body a piece every 20 ms
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for start in range(0, len(body), 1024):
                if self.server.stopping.wait(0.02):
                    break
                self.wfile.write(body[start:start + 1024])
                self.wfile.flush()
        elif mode == "chunked":  # no length: the body in chunks, a piece every 20 ms
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(body), 1024):
                if self.server.stopping.wait(0.02):
                    break
                piece = body[start:start + 1024]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif mode == "flood":  # far more than any index promises: 300 MiB
            self.send_response(200)
            self.send_header("Content-Length", str(FLOOD_SIZE))
            self.end_headers()
            self.write_while_read(itertools.repeat(bytes(1 << 20), FLOOD_SIZE >> 20))
        elif mode == "gzip":  # about 1 MB that inflates to 1 GiB
            packed = inflating_body()
            self.send_body(packed, extra=[("Content-Encoding", "gzip")])
        elif mode == "trickle":  # a byte every 50 ms, never stalling, for a bounded time
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.write_while_read(body[i:i + 1] for i in range(min(len(body), 200))
                                  if not self.server.stopping.wait(0.05))
        elif mode == "loop":  # a redirect to itself, for a client that never stops: 100 times
            if self.server.count(name) > LOOP_LIMIT:
                self.send_error(404)
                return
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_error(400)

    def write_while_read(self, pieces):
        """Writes the pieces until the client goes away."""
        try:
            for piece in pieces:
                self.wfile.write(piece)
                self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True


def main():
    server = RemoteTestServer().start()
    print(server.port, flush=True)
    sys.stdin.read()  # until the parent closes it
    server.stop()


if __name__ == "__main__":
    main()
