"""The routing header and the packet value coding, written from the wire rules alone on top
of the bit encoder: what the project's coder must produce bit for bit."""
import struct

import vell

from bitwire import Encoder
from marshal_codec import string_rows

ROWS = string_rows()
INT32 = (-(1 << 31), (1 << 31) - 1)
INT64 = (-(1 << 63), (1 << 63) - 1)

HEADER_FIELDS = ("source", "addressType", "destination", "key", "forkCount", "reserved",
                 "latency", "immediate", "ping")
HEADER_CODES = ("i64", "i64", "i64", "i32", "u32", "u32", "u32", "bool", "u64")


def fnv1a(data, with_terminator):
    h = 0x811C9DC5
    for b in data:
        h ^= (b - 256 if b >= 128 else b) & 0xFFFFFFFF
        h = (h * 0x01000193) & 0xFFFFFFFF
    if with_terminator:
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def key_of(name):
    k = fnv1a(name.encode(), True) if name else 0
    return k - (1 << 32) if k >= 1 << 31 else k


class PacketEncoder(Encoder):
    """Remembers where each header field starts and ends, for the cut tests."""

    def __init__(self):
        super().__init__()
        self.spans = []

    def field(self, code, value):
        start = len(self.bits)
        self.op((code, value))
        self.spans.append((start, len(self.bits)))

    def header(self, fields, forks=()):
        for code, value in zip(HEADER_CODES, fields):
            self.field(code, value)
        for target in forks:
            self.field("u64", target)

    def string(self, data):
        # A row of the table travels as its index; only the row's own bytes match it.
        if data in ROWS:
            self.put(1, 1)
            self.unsigned(ROWS.index(data), 32)
        else:
            self.put(0, 1)
            self.unsigned(len(data), 32)
            self.op(("bytes", data))

    def body(self, code, data):
        self.unsigned(code, 32)
        self.unsigned(len(data), 32)
        self.op(("bytes", data))

    def value(self, v):
        if v is None:
            self.unsigned(0, 32)
        elif v is True or v is False:
            self.unsigned(7 if v else 8, 32)
        elif type(v) is list or type(v) is tuple:
            self.unsigned(5 if type(v) is list else 6, 32)
            self.unsigned(len(v), 32)
            for item in v:
                self.value(item)
        elif type(v) is dict:
            self.unsigned(9, 32)
            self.unsigned(len(v), 32)
            for k, item in v.items():
                self.value(k)
                self.value(item)
        elif type(v) is int and INT32[0] <= v <= INT32[1]:
            self.unsigned(2, 32)
            self.signed(v, 32)
        elif type(v) is int:
            self.unsigned(3, 32)
            self.signed(v, 64)
        elif type(v) is float:
            self.unsigned(4, 32)
            self.put(struct.unpack("<Q", struct.pack("<d", v))[0], 64)
        elif type(v) is str and not has_surrogates(v):
            self.unsigned(1, 32)
            self.string(v.encode())
        elif type(v) is vell.MarshalStream:
            self.body(10, v.Str())
        else:
            self.body(11, vell.marshal.Save(v).Str())


def has_surrogates(text):
    try:
        text.encode()
        return False
    except UnicodeEncodeError:
        return True


def header_bytes(fields, forks=()):
    e = PacketEncoder()
    e.header(fields, forks)
    return e.finish(), e


def value_bytes(v):
    e = PacketEncoder()
    e.value(v)
    return e.finish(), len(e.bits)
