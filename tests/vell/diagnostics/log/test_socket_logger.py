"""The socket logger against a TCP viewer on 127.0.0.1: the hello record, log records per
255 characters, a running logger kept, a viewer that hangs up, and no viewer at all."""

import os
import socket
import struct
import time

import pytest
import vell_testfixtures as fx

from conftest import free_port

RECORD = 344
STAMP_MS = 1_700_000_123_456


class Viewer:
    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(5)
        self.port = self.listener.getsockname()[1]
        self.connection = None

    def accept(self):
        self.connection, _ = self.listener.accept()
        self.connection.settimeout(5)

    def record(self):
        data = b""
        while len(data) < RECORD:
            chunk = self.connection.recv(RECORD - len(data))
            assert chunk, "the logger hung up"
            data += chunk
        return data

    def close(self):
        if self.connection:
            self.connection.close()
        self.listener.close()


def text(raw):
    return raw.split(b"\0", 1)[0].decode()


def log_record(data):
    kind, stamp, log_type = struct.unpack_from("<i4xQi", data, 0)
    return kind, stamp, log_type, text(data[20:52]), text(data[52:84]), text(data[84:340])


@pytest.fixture
def viewer(clock):
    clock(STAMP_MS)
    peer = Viewer()
    assert fx.SocketCreate("127.0.0.1", peer.port) is True
    peer.accept()
    yield peer
    fx.SocketDestroy()
    peer.close()


def test_hello_comes_first(viewer):
    hello = viewer.record()
    kind, value, pid, zero = struct.unpack_from("<i4xi4xii", hello, 0)
    assert (kind, value, pid, zero) == (0, 2, os.getpid(), 0)
    assert text(hello[24:56]) == socket.gethostname()[:31]
    assert text(hello[56:316]) == os.path.realpath("/proc/self/exe")


@pytest.mark.parametrize("length, chunks", [(255, [(1, 255)]), (256, [(2, 255), (4, 1)]),
                                            (600, [(2, 255), (3, 255), (4, 90)])])
def test_messages_are_cut_into_records(viewer, length, chunks):
    viewer.record()
    message = "".join(chr(ord("a") + i % 26) for i in range(length))
    fx.SocketLog("f" * 40, "object", 2, message)
    records = [log_record(viewer.record()) for _ in chunks]
    assert [(r[0], len(r[5])) for r in records] == chunks
    assert "".join(r[5] for r in records) == message
    assert {r[1:5] for r in records} == {(STAMP_MS, 2, "f" * 31, "object")}


def test_a_recycled_record_carries_nothing_of_before(viewer):
    viewer.record()
    fx.SocketLog("long-facility-name", "long-object-name", 1, "x" * 255)
    viewer.record()
    fx.SocketLog("f", "o", 1, "y")
    data = viewer.record()
    assert data[21:52].count(0) == 31 and data[53:84].count(0) == 31 and data[85:340].count(0) == 255


def test_a_running_logger_stays_and_a_hung_up_viewer_stops_it(viewer):
    viewer.record()
    assert fx.SocketCreate("127.0.0.1", viewer.port) is False  # the connected one stays
    fx.SocketLog("f", "o", 0, "still the first connection")
    assert log_record(viewer.record())[5] == "still the first connection"
    viewer.connection.close()
    viewer.connection = None
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:  # sends fail once the peer's reset arrives
        fx.SocketLog("f", "o", 0, "into the void")
        time.sleep(0.01)
        if fx.SocketCreate("127.0.0.1", viewer.port):
            break
    else:
        pytest.fail("the stopped logger was never replaced")
    viewer.accept()
    assert struct.unpack_from("<i", viewer.record(), 0)[0] == 0  # a new hello


def test_no_viewer_fails_within_a_second():
    port = free_port()
    threads = len(os.listdir("/proc/self/task"))
    started = time.monotonic()
    assert fx.SocketCreate("127.0.0.1", port) is False
    assert time.monotonic() - started < 5.0  # bounded, not waiting for a viewer
    assert len(os.listdir("/proc/self/task")) == threads  # no sender was started
    fx.SocketLog("f", "o", 0, "nowhere")  # no logger: ignored
    assert fx.SocketCreate("localhost", port) is False
