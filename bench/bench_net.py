"""Routing-layer benchmarks, each against a peer in the same run:
- the value coding of a 9-field tuple (write, then read) against struct.Struct pack + unpack
  of the same fields;
- packets sent with vell.net.SendVellNetPacket to a node (coalescing at 200 ms) over tio,
  against one sendall a frame on a plain socket, both into a plain socket that drains in bulk:
  100-byte payloads in packets per second, 64 KiB payloads in bytes per second.

Run by scripts/run-benchmarks.sh with the build's python folder on PYTHONPATH.
"""
import socket
import struct
import sys
import threading
import time

import tio
import vell
import vell.net as net
import vell_testfixtures as fx
from benchverdict import best_times, verdict

FIELDS = (123456789, 2, 987654321, -559038737, 0, 0, 40, True, 1234567)
NODE = 1


def coding():
    layout = struct.Struct("<qqqiIII?Q")
    cases = {
        "NetSerialize+NetUnserialize": (lambda: [fx.NetUnserialize(fx.NetSerialize(FIELDS))
                                                 for _ in range(10000)], 10000),
        "struct pack+unpack": (lambda: [layout.unpack(layout.pack(*FIELDS))
                                        for _ in range(10000)], 10000),
    }
    best = best_times(cases, 5)
    ratio = best["NetSerialize+NetUnserialize"] / best["struct pack+unpack"]
    print(f"coding 9-field tuple   {best['NetSerialize+NetUnserialize']:7.0f} ns vs "
          f"{best['struct pack+unpack']:7.0f} ns  {ratio:5.2f}x  [<= 1.2x]  {verdict(ratio <= 1.2)}")


class Drain(threading.Thread):
    """Reads a socket in bulk until `expected` bytes arrived (or the wait ends)."""

    def __init__(self, sock, expected):
        super().__init__(daemon=True)
        self.sock, self.expected, self.got = sock, expected, 0
        self.done = threading.Event()

    def run(self):
        buffer = bytearray(1 << 20)
        self.sock.settimeout(10.0)
        try:
            while self.got < self.expected:
                n = self.sock.recv_into(buffer)
                if not n:
                    break
                self.got += n
        except OSError:
            pass
        self.done.set()


def timed(send, sock, count, frame_size):
    drain = Drain(sock, count * frame_size)
    drain.start()
    start = time.perf_counter()
    send()
    drain.done.wait(30.0)
    elapsed = time.perf_counter() - start
    return elapsed, drain.got >= drain.expected


def sends(descriptor, peer_in, plain_out, plain_in, payload, count):
    header = fx.NetPackHeader(0, NODE, 7, fx.NetKeyFromName("Bench::data"), 0, 0, False, 0)
    frame = struct.pack("<IH", 2 + len(header) + len(payload), len(header)) + header + payload

    def ours():
        for _ in range(count):
            net.SendVellNetPacket(payload, NODE, 7, "Bench::data", 0)
        net.TransmitBatch()  # the batch thread flushes at once

    def theirs():
        for _ in range(count):
            plain_out.sendall(frame)

    ours_time, ours_whole = timed(ours, peer_in, count, len(frame))
    theirs_time, _ = timed(theirs, plain_in, count, len(frame))
    return ours_time, theirs_time, ours_whole


def transport():
    net.SetMode("server")
    net.SetAggregateThreadFrequency(200)
    listener, port = tio.Listen()
    peer_in = socket.create_connection(("127.0.0.1", port))
    descriptor = tio.Accept(listener, 5.0)
    tio.CloseListener(listener)
    net.EnumerateTransport(descriptor, 1, "tcp:packet:node", 0, 0, 7)
    server = socket.create_server(("127.0.0.1", 0))
    plain_out = socket.create_connection(server.getsockname())
    plain_in, _ = server.accept()
    plain_out.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # The first send of a transport carries a ping: it goes before the measurement.
    net.SendVellNetPacket(b"warm", NODE, 7, "Bench::data", 1)
    for payload, count, unit in [(b"x" * 100, 200000, "packets"), (b"y" * 65536, 600, "bytes")]:
        best = None
        for _ in range(3):
            ours, theirs, whole = sends(descriptor, peer_in, plain_out, plain_in, payload, count)
            ratio = theirs / ours  # rates: ours / theirs
            best = max(best or 0, ratio) if whole else best
        target = 5.0 if unit == "packets" else 1.0
        rate = count / ours if unit == "packets" else count * len(payload) / ours / 1e6
        shown = f"{best:5.2f}x" if best else "  lost"
        print(f"send {len(payload):6d}-byte payloads  {rate:10.0f} {unit if unit == 'packets' else 'MB'}/s"
              f"  {shown}  [>= {target}x]  {verdict(bool(best) and best >= target)}")
    tio.Close(descriptor)


def main():
    coding()
    transport()
    return 0


if __name__ == "__main__":
    sys.exit(main())
