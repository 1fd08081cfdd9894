"""The network logger against a UDP collector on 127.0.0.1: the GELF line, its escapes, the
datagram forms at the 1,420-byte boundary, the chunk header, the counters and the failures."""

import json
import os
import random
import socket
import string
import zlib

import pytest
import vell
import vell_testfixtures as fx

STAMP_MS = 1_700_000_000_000
ALPHABET = string.ascii_letters + string.digits + "+/"  # nothing to escape, hard to compress
TABS = "\t" * 6


class Collector:
    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(5)
        self.port = self.socket.getsockname()[1]

    def message(self):
        """(the datagrams, the inflated text) of the next message."""
        first = self.socket.recv(65536)
        if first[:2] != b"\x1e\x0f":
            return [first], zlib.decompress(first).decode()
        datagrams = [first]
        count = first[37]
        while len(datagrams) < count:
            datagrams.append(self.socket.recv(65536))
        assert {d[2:34] for d in datagrams} == {first[2:34]}
        ordered = sorted(datagrams, key=lambda d: d[34] * 256 + d[35])
        assert [(d[34] * 256 + d[35], d[36] * 256 + d[37]) for d in ordered] == [
            (i, count) for i in range(count)]
        return ordered, zlib.decompress(b"".join(d[38:] for d in ordered)).decode()


@pytest.fixture
def collector(clock):
    clock(STAMP_MS)
    receiver = Collector()
    assert vell.EnableNetworkLogging("127.0.0.1", receiver.port, "server", 0) is True
    yield receiver
    vell.DisableNetworkLogging()
    receiver.socket.close()


def gelf_line(text, log_id, log_type=1, facility="net", obj="gelf"):
    short = text[:256]
    fields = ['"version": "1.0"', '"facility": "%s"' % facility, '"_object": "%s"' % obj,
              '"_pid" : %d' % os.getpid(), '"host": "%s"' % socket.gethostname(),
              '"short_message": "%s"' % short, '"full_message": "%s"' % text,
              '"timestamp": %d' % (STAMP_MS // 1000), '"level": %d' % (6 - log_type),
              '"role": "server"', '"logID": %d' % log_id]
    return "{  " + (", " + TABS).join(fields) + " " + TABS + "}"


def text_compressing_to(size, log_id):
    """A text whose GELF line compresses to exactly size bytes."""
    for seed in range(200):
        letters = random.Random(seed).choices(ALPHABET, k=size * 2)
        low, high = 0, len(letters)
        while low < high:  # the shortest text that reaches the size
            middle = (low + high) // 2
            if len(zlib.compress(gelf_line("".join(letters[:middle]), log_id).encode())) < size:
                low = middle + 1
            else:
                high = middle
        text = "".join(letters[:low])
        if len(zlib.compress(gelf_line(text, log_id).encode())) == size:
            return text
    raise AssertionError("no text compresses to %d bytes" % size)


@pytest.mark.parametrize("compressed, pieces", [(1420, None), (1421, [1420, 1]),
                                                (2840, [1420, 1420, 0])])
def test_datagram_forms_at_the_boundary(collector, compressed, pieces):
    text = text_compressing_to(compressed, 1)
    packets = fx.StatCurrent("NetworkLogging/PacketsSent")
    sent = fx.StatCurrent("NetworkLogging/BytesSent")
    fx.LogText("net", "gelf", 1, text)
    datagrams, line = collector.message()
    assert line == gelf_line(text, 1)
    if pieces is None:
        assert [len(d) for d in datagrams] == [compressed]
    else:
        assert [len(d) - 38 for d in datagrams] == pieces
    vell.DisableNetworkLogging()  # joins the sender: the counters are final
    assert fx.StatCurrent("NetworkLogging/PacketsSent") == packets + len(datagrams)
    assert fx.StatCurrent("NetworkLogging/BytesSent") == sent + sum(len(d) for d in datagrams)


ESCAPES = [
    ("a\tb\"c\x01d", "a\\tb\\\"c\\u0001d"),
    ("back\\slash\b\f\r\n\x7f", "back\\\\slash\\b\\f\\r\\n\\u007f"),
    ("caf\u00e9 \u2603", "caf\u00e9 \u2603"),
]


@pytest.mark.parametrize("text, escaped", ESCAPES)
def test_escapes_give_valid_json(collector, text, escaped):
    fx.LogText("net", "gelf", 3, text)
    _, line = collector.message()
    assert '"full_message": "%s"' % escaped in line
    message = json.loads(line)
    assert message["full_message"] == text and message["level"] == 3


def test_fields_short_message_and_names_escaped(collector):
    fx.LogText('fa"c', "o\tb", 0, "x" * 255 + "\\" + "tail")
    _, line = collector.message()
    message = json.loads(line)
    assert (message["facility"], message["_object"]) == ('fa"c', "o\tb")
    assert message["short_message"] == "x" * 255 + " "
    assert message["full_message"] == "x" * 255 + "\\tail"
    assert (message["timestamp"], message["logID"], message["_pid"]) == (
        STAMP_MS // 1000, 1, os.getpid())
    fx.LogText("net", "gelf", 0, "ten chars!")
    assert json.loads(collector.message()[1])["short_message"] == "ten chars!"


def test_queued_texts_and_names_are_cut(collector):
    fx.LogText("f" * 40, "o", 1, "y" * 12800)
    message = json.loads(collector.message()[1])
    assert (len(message["full_message"]), message["facility"]) == (12799, "f" * 31)


def test_invalid_utf8_becomes_the_replacement_character(collector):
    channel = vell.LogChannel("net", "bytes")
    channel.Log(b"ok \xff\xfe end", 1)
    assert json.loads(collector.message()[1])["full_message"] == "ok \ufffd\ufffd end"


def test_state_and_restart(collector):
    assert vell.GetNetworkLoggingState() == ("127.0.0.1", collector.port, False)
    vell.EnableNetworkLogging("127.0.0.1", collector.port, "server", 0)
    fx.LogText("net", "gelf", 0, "numbered again")
    assert json.loads(collector.message()[1])["logID"] == 1
    vell.DisableNetworkLogging()
    assert vell.GetNetworkLoggingState() is False


@pytest.mark.parametrize("server", ["localhost", "0.0.0.0", "255.255.255.255", "not an address"])
def test_addresses_that_are_not_dotted_fail(server):
    with pytest.raises(RuntimeError, match="^Address resolved to INADDR_NONE or INADDR_ANY$"):
        vell.EnableNetworkLogging(server, 12201, "r")
    assert vell.GetNetworkLoggingState() is False


def test_argument_errors():
    with pytest.raises(TypeError):
        vell.EnableNetworkLogging("127.0.0.1", "port", "r")
    with pytest.raises(TypeError, match=r"Function expects 0 arguments \(0 optional\)\."):
        vell.DisableNetworkLogging(0)
