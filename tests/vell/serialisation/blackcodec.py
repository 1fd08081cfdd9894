"""A small codec of black files, written from the file layout alone (not from vell's writer),
so that tests can compare vell's bytes with an independent encoding and feed vell's reader
files it did not write itself.

A graph is described with Obj(class_name, [(member, kind, value), ...]); the kinds say how a
value is encoded, since the file itself carries no types:
  i32 f32 f64 bool u8 i16 i64   plain values
  str wstr                      indexes into the 8-bit and the wide table
  floats                        raw floats, no count
  ref                           a reference record (None, or an Obj)
  list                          count, then reference records
  dict                          count, then (key index, reference record) pairs
  structs                       (element size, [element bytes with Text(...) slots])
  block                         byte block: length and bytes
  contained                     an Obj written as a body without id
"""
import struct

MAGIC = 0xB1ACF11E
VERSION = 1


class Obj:
    def __init__(self, class_name, members=()):
        self.class_name = class_name
        self.members = list(members)


class Text:
    """A string slot of a structure element: 8 bytes in the file."""

    def __init__(self, text):
        self.text = text


class Encoder:
    def __init__(self):
        self.strings, self.wstrings = [], []
        self.ids = {}

    def index(self, table, text):
        if text not in table:
            table.append(text)
        return struct.pack("<H", table.index(text))

    def reference(self, obj):
        if obj is None:
            return struct.pack("<I", 0)
        if id(obj) in self.ids:
            return struct.pack("<I", self.ids[id(obj)])
        self.ids[id(obj)] = len(self.ids) + 1
        return struct.pack("<I", self.ids[id(obj)]) + self.body(obj)

    def body(self, obj):
        out = self.index(self.strings, obj.class_name)
        for name, kind, value in obj.members:
            out += self.index(self.strings, name) + self.value(kind, value)
        return struct.pack("<I", len(out)) + out

    def value(self, kind, value):
        plain = {"i32": "<i", "f32": "<f", "f64": "<d", "bool": "<B", "u8": "<B",
                 "i16": "<h", "i64": "<q"}
        if kind in plain:
            return struct.pack(plain[kind], value)
        if kind == "str":
            return self.index(self.strings, value)
        if kind == "wstr":
            return self.index(self.wstrings, value)
        if kind == "floats":
            return b"".join(struct.pack("<f", v) for v in value)
        if kind == "ref":
            return self.reference(value)
        if kind == "list":
            return struct.pack("<I", len(value)) + b"".join(self.reference(v) for v in value)
        if kind == "dict":
            out = struct.pack("<I", len(value))
            for key, item in value:
                out += self.index(self.strings, key) + self.reference(item)
            return out
        if kind == "structs":
            size, elements = value
            out = struct.pack("<IH", len(elements), size)
            for element in elements:
                for part in element:
                    out += (self.index(self.strings, part.text) + bytes(6)
                            if isinstance(part, Text) else part)
            return out
        if kind == "block":
            return struct.pack("<I", len(value)) + value
        if kind == "contained":
            return self.body(value)
        raise ValueError(kind)


def encode(root):
    encoder = Encoder()
    objects = encoder.reference(root)
    narrow = struct.pack("<H", len(encoder.strings)) + b"".join(
        s.encode("utf-8") + b"\0" for s in encoder.strings)
    wide = struct.pack("<H", len(encoder.wstrings)) + b"".join(
        s.encode("utf-16-le", "surrogatepass") + b"\0\0" for s in encoder.wstrings)
    return (struct.pack("<III", MAGIC, VERSION, len(narrow)) + narrow +
            struct.pack("<I", len(wide)) + wide + objects)


def tables(data):
    """The two string tables of a file, as lists."""
    magic, version, length = struct.unpack_from("<III", data, 0)
    assert (magic, version) == (MAGIC, VERSION)
    count = struct.unpack_from("<H", data, 12)[0]
    narrow = data[14:12 + length].split(b"\0")[:count]
    at = 12 + length
    wide_length = struct.unpack_from("<I", data, at)[0]
    wide_count = struct.unpack_from("<H", data, at + 4)[0]
    wide = data[at + 6:at + 4 + wide_length].decode("utf-16-le", "surrogatepass").split("\0")
    return [s.decode("utf-8") for s in narrow], wide[:wide_count]
