"""An encoder and a decoder of marshal streams written from the format alone, to check the
module's writer and reader against. Sharing follows the format's rules: version 0 flags the
objects that recur; version 1 flags every object the caller names as eligible (and those that
recur) at its first occurrence."""

import pathlib
import struct
import zlib

ROWS_FILE = pathlib.Path(__file__).parents[3] / "src/vell/net/marshal/MarshalStringRows.inc"


def string_rows():
    """The 195 table rows, parsed from the data file."""
    rows = []
    for line in ROWS_FILE.read_text().splitlines():
        line = line.strip()
        if line.startswith('"'):
            rows.append(line.rstrip(",").strip('"').encode())
    return rows


ROWS = string_rows()

T = dict(NONE=1, GLOBAL=2, INT64=3, INT32=4, INT16=5, INT8=6, MINUS_ONE=7, ZERO=8, ONE=9,
         FLOAT=10, FLOAT_ZERO=11, STRING_ALT=13, STRING_EMPTY=14, STRING_CHAR=15,
         STRING_SHORT=16, STRING_TABLE=17, UNICODE_UTF16=18, STRING=19, TUPLE=20, LIST=21,
         DICT=22, INSTANCE=23, CALLBACK=25, PICKLE_FRESH=26, REFERENCE=27, CHECKSUM=28,
         TRUE=31, FALSE=32, PICKLE=33, REDUCE=34, NEWOBJ=35, TUPLE_EMPTY=36, TUPLE_1=37,
         LIST_EMPTY=38, LIST_1=39, UNICODE_EMPTY=40, UNICODE_CHAR=41, DBROW=42, STREAM=43,
         TUPLE_2=44, MARK=45, UNICODE_UTF8=46, LONG=47)
SHARED = 0x40


def length(n):
    return bytes([n]) if 0 <= n < 255 else b"\xff" + struct.pack("<i", n)


def long_bytes(v):
    """The trimmed two's complement of the format."""
    if v == 0:
        return b""
    bits = abs(v).bit_length()
    n = bits // 8 + 1
    data = v.to_bytes(n, "little", signed=True)
    if v < 0 and bits > 7 and data[-1] == 0xFF and data[-2] & 0x80:
        data = data[:-1]
    return data


def utf16_units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


class Encoder:
    def __init__(self, version=0, checksum=False, string_map=None, eligible=(), callback=None):
        self.version = version
        self.checksum = checksum
        self.string_map = string_map if string_map is not None else {
            row: i + 1 for i, row in enumerate(ROWS)}
        self.eligible = {id(o) for o in eligible}
        self.callback = callback
        self.out = bytearray()
        self.seen = {}  # id -> [number or slot, position]
        self.repeats = []
        self.keep = []
        self.pending = 0

    def encode(self, value):
        if self.version == 1:
            self.out += b"}\x01"
        else:
            self.out += b"~\0\0\0\0"
        sum_at = None
        if self.checksum:
            self.out += bytes([T["CHECKSUM"]])
            sum_at = len(self.out)
            self.out += b"\0\0\0\0"
        self._counts = {}
        self._count(value)
        self.value(value)
        if self.version == 0 and self.repeats:
            for _, slot in sorted(self.repeats):
                self.out += struct.pack("<i", slot)
            self.out[1:5] = struct.pack("<i", len(self.repeats))
        if sum_at is not None:
            self.out[sum_at:sum_at + 4] = struct.pack("<I", zlib.adler32(bytes(self.out[sum_at + 4:]), 1))
        return bytes(self.out)

    def _count(self, value, depth=0):
        """Counts occurrences by identity, so that recurring objects are eligible."""
        if depth > 50:
            return
        self._counts[id(value)] = self._counts.get(id(value), 0) + 1
        if self._counts[id(value)] > 1:
            return
        if isinstance(value, (list, tuple)):
            for item in value:
                self._count(item, depth + 1)
        elif isinstance(value, dict):
            for k, v in value.items():
                self._count(v, depth + 1)
                self._count(k, depth + 1)

    def tag(self, t):
        self.out.append(t | self.pending)
        self.pending = 0

    def share(self, o):
        """True when a reference was written."""
        key = id(o)
        if key not in self.seen:
            if self.version == 1:
                if key in self.eligible or self._counts.get(key, 0) > 1:
                    self.seen[key] = [len(self.seen), len(self.out)]
                    self.keep.append(o)
                    self.pending = SHARED
            else:
                self.seen[key] = [0, len(self.out)]
                self.keep.append(o)
            return False
        entry = self.seen[key]
        if self.version == 0 and entry[0] == 0:
            entry[0] = len(self.repeats) + 1
            self.out[entry[1]] |= SHARED
            self.repeats.append((entry[1], entry[0]))
        self.out += bytes([T["REFERENCE"]]) + length(entry[0])
        return True

    def value(self, v):
        t = type(v)
        if v is None:
            self.tag(T["NONE"])
        elif v is True:
            self.tag(T["TRUE"])
        elif v is False:
            self.tag(T["FALSE"])
        elif t is int:
            self.int_(v)
        elif t is float:
            if v == 0.0:
                self.tag(T["FLOAT_ZERO"])
            else:
                self.tag(T["FLOAT"])
                self.out += struct.pack("<d", v)
        elif t is bytes:
            self.bytes_(v)
        elif t is str:
            self.str_(v)
        elif t is tuple:
            self.seq(v, T["TUPLE_EMPTY"], T["TUPLE_1"], T["TUPLE_2"], T["TUPLE"])
        elif t is list:
            self.seq(v, T["LIST_EMPTY"], T["LIST_1"], None, T["LIST"])
        elif t is dict:
            if self.share(v):
                return
            self.tag(T["DICT"])
            self.out += length(len(v))
            for k, item in v.items():
                self.value(item)
                self.value(k)
        elif isinstance(v, type) or type(v).__name__ in ("function", "builtin_function_or_method"):
            self.global_(v)
        elif isinstance(v, RowParts):
            self.row(v)
        else:
            self.generic(v)

    def row(self, v):
        """A row as the format codes it: its descriptor, the coded fixed part, the slots."""
        self.tag(T["DBROW"])
        self.value(v.descriptor)
        self.out += length(len(v.code)) + v.code
        for item in v.slots:
            self.value(item)

    def int_(self, v):
        if -(1 << 31) <= v < (1 << 31):
            if v in (-1, 0, 1):
                self.tag({-1: T["MINUS_ONE"], 0: T["ZERO"], 1: T["ONE"]}[v])
            elif -128 <= v <= 127:
                self.tag(T["INT8"])
                self.out += struct.pack("<b", v)
            elif -32768 <= v <= 32767:
                self.tag(T["INT16"])
                self.out += struct.pack("<h", v)
            else:
                self.tag(T["INT32"])
                self.out += struct.pack("<i", v)
            return
        if self.share(v):
            return
        data = long_bytes(v)
        self.tag(T["LONG"])
        self.out += length(len(data)) + data

    def bytes_(self, v):
        if not v:
            self.tag(T["STRING_EMPTY"])
        elif len(v) == 1:
            self.tag(T["STRING_CHAR"])
            self.out += v
        elif v in self.string_map:
            self.tag(T["STRING_TABLE"])
            self.out.append(self.string_map[v] & 0xFF)
        else:
            if self.share(v):
                return
            self.tag(T["STRING"])
            self.out += length(len(v)) + v

    def str_(self, v):
        units = utf16_units(v)
        if units == 0:
            self.tag(T["UNICODE_EMPTY"])
        elif units == 1:
            self.tag(T["UNICODE_CHAR"])
            self.out += v.encode("utf-16-le", "surrogatepass")
        else:
            try:
                utf8 = v.encode("utf-8")
            except UnicodeEncodeError:
                utf8 = None
            if utf8 is not None and len(utf8) < 2 * units:
                self.tag(T["UNICODE_UTF8"])
                self.out += length(len(utf8)) + utf8
            else:
                self.tag(T["UNICODE_UTF16"])
                self.out += length(units) + v.encode("utf-16-le", "surrogatepass")

    def seq(self, v, empty, one, two, many):
        if not v:
            self.tag(empty)
            return
        if self.share(v):
            return
        if len(v) == 1:
            self.tag(one)
        elif len(v) == 2 and two is not None:
            self.tag(two)
        else:
            self.tag(many)
            self.out += length(len(v))
        for item in v:
            self.value(item)

    def global_(self, v):
        if self.share(v):
            return
        name = f"{v.__module__}.{v.__name__}".encode()
        self.tag(T["GLOBAL"])
        self.out += length(len(name)) + name

    def generic(self, v):
        if self.share(v):
            return
        if self.callback is not None:
            result = self.callback(v)
            if result is not None:
                self.tag(T["CALLBACK"])
                self.value(result)
                return
        r = v.__reduce_ex__(2)
        r = list(r)
        while r and r[-1] is None:
            r.pop()
        func, args = r[0], r[1]
        state = r[2] if len(r) > 2 else None
        if getattr(func, "__name__", "") == "__newobj__":
            self.tag(T["NEWOBJ"])
            self.value((args,) if state is None else (args, state))
        else:
            self.tag(T["REDUCE"])
            self.value((func, args) if state is None else (func, args, state))
        for item in (r[3] if len(r) > 3 and r[3] is not None else ()):
            self.value(item)
        self.out.append(T["MARK"])
        for k, item in (r[4] if len(r) > 4 and r[4] is not None else ()):
            self.value(k)
            self.value(item)
        self.out.append(T["MARK"])


class RowParts:
    """A row as its stream carries it: the descriptor, the run-length coded fixed part and the
    slot values; the decoder gives rows in this form and the encoder takes them."""

    def __init__(self, descriptor, code, slots):
        self.descriptor, self.code, self.slots = descriptor, code, list(slots)


def encode(value, **options):
    return Encoder(**options).encode(value)


class Decoder:
    """Reads a stream the format's way; names resolve through importlib (trusted input)."""

    def __init__(self, data, callback=None):
        self.data = data
        self.pos = 0
        self.callback = callback

    def take(self, n):
        if self.pos + n > self.end:
            raise ValueError("truncated")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def length(self):
        b = self.take(1)[0]
        return b if b != 0xFF else self.unpack("<i")

    def decode(self):
        self.end = len(self.data)
        head = self.take(1)
        if head == b"}":
            self.version = self.take(1)[0]
        elif head == b"~":
            self.version = 0
        else:
            raise ValueError("header")
        self.table = []
        if self.version == 0:
            n = self.unpack("<i")
            self.map = list(struct.unpack(f"<{n}i", self.data[len(self.data) - 4 * n:])) if n else []
            self.table = [None] * n
            self.end -= 4 * n
            self.next = 0
        return self.read()

    def store(self, o):
        if self.version == 0:
            slot = self.map[self.next]
            self.next += 1
            self.table[slot - 1] = o
        else:
            self.table.append(o)
        return o

    def reserve(self):
        if self.version == 0:
            slot = self.map[self.next]
            self.next += 1
            return slot - 1
        self.table.append(None)
        return len(self.table) - 1

    def resolve(self, name):
        import importlib
        module, _, attr = name.rpartition(".")
        return getattr(importlib.import_module(module or "builtins"), attr)

    def read(self):
        byte = self.take(1)[0]
        t, flag = byte & 0x3F, bool(byte & SHARED)
        simple = {T["NONE"]: None, T["TRUE"]: True, T["FALSE"]: False, T["MINUS_ONE"]: -1,
                  T["ZERO"]: 0, T["ONE"]: 1, T["FLOAT_ZERO"]: 0.0, T["STRING_EMPTY"]: b"",
                  T["TUPLE_EMPTY"]: (), T["UNICODE_EMPTY"]: ""}
        if t in simple:
            return simple[t]
        if t == T["LIST_EMPTY"]:
            return []
        fixed = {T["INT8"]: "<b", T["INT16"]: "<h", T["INT32"]: "<i", T["INT64"]: "<q",
                 T["FLOAT"]: "<d"}
        if t in fixed:
            return self.unpack(fixed[t])
        if t == T["STRING_CHAR"]:
            return self.take(1)
        if t == T["STRING_TABLE"]:
            return ROWS[self.take(1)[0] - 1]
        if t in (T["STRING"], T["STRING_ALT"]):
            v = self.take(self.length())
            return self.store(v) if flag else v
        if t == T["LONG"]:
            v = int.from_bytes(self.take(self.length()), "little", signed=True)
            return self.store(v) if flag else v
        if t == T["UNICODE_CHAR"]:
            return self.take(2).decode("utf-16-le", "surrogatepass")
        if t == T["UNICODE_UTF8"]:
            return self.take(self.length()).decode("utf-8")
        if t == T["UNICODE_UTF16"]:
            return self.take(2 * self.length()).decode("utf-16-le", "surrogatepass")
        if t == T["REFERENCE"]:
            n = self.length()
            return self.table[n - 1 if self.version == 0 else n]
        if t in (T["LIST"], T["LIST_1"]):
            n = self.length() if t == T["LIST"] else 1
            v = []
            if flag:
                self.store(v)
            for _ in range(n):
                v.append(self.read())
            return v
        if t in (T["TUPLE"], T["TUPLE_1"], T["TUPLE_2"]):
            n = {T["TUPLE_1"]: 1, T["TUPLE_2"]: 2}.get(t) or self.length()
            index = self.reserve() if flag else None
            v = tuple(self.read() for _ in range(n))
            if index is not None:
                self.table[index] = v
            return v
        if t == T["DICT"]:
            n = self.length()
            v = {}
            if flag:
                self.store(v)
            for _ in range(n):
                item = self.read()
                v[self.read()] = item
            return v
        if t == T["GLOBAL"]:
            v = self.resolve(self.take(self.length()).decode())
            return self.store(v) if flag else v
        if t in (T["REDUCE"], T["NEWOBJ"]):
            index = self.reserve() if flag else None
            payload = self.read()
            if t == T["REDUCE"]:
                v = payload[0](*payload[1])
                state = payload[2] if len(payload) > 2 else None
            else:
                v = payload[0][0].__new__(*payload[0])
                state = payload[1] if len(payload) > 1 else None
            if index is not None:
                self.table[index] = v
            if state is not None:
                if hasattr(v, "__setstate__"):
                    v.__setstate__(state)
                else:
                    v.__dict__.update(state)
            while self.data[self.pos] != T["MARK"]:
                v.append(self.read())
            self.pos += 1
            while self.data[self.pos] != T["MARK"]:
                k = self.read()
                v[k] = self.read()
            self.pos += 1
            return v
        if t == T["CALLBACK"]:
            index = self.reserve() if flag else None
            v = self.callback(self.read())
            if index is not None:
                self.table[index] = v
            return v
        if t == T["DBROW"]:
            descriptor = self.read()
            code = self.take(self.length())
            return RowParts(descriptor, code, [self.read() for _ in range(descriptor.Size()[1])])
        if t == T["CHECKSUM"]:
            self.take(4)
            return self.read()
        raise ValueError(f"tag {t}")


def decode(data, **options):
    return Decoder(bytes(data), **options).decode()
