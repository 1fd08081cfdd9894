"""The writer's bytes against the format: the documented vectors, and an independent encoder
over a table of values in both versions, with and without checksum."""
import struct
import zlib

import pytest
from conftest import fresh
from marshal_codec import ROWS, encode

import vell

save = vell.marshal.Save


def hexb(text):
    return bytes.fromhex(text)


# A literal passed straight to save() is held by nothing else; a helper's parameter, or an
# assert's rewriting, would hold it too and make it eligible for sharing.


def test_documented_vectors():
    q = fresh(b"qz")
    loop = []
    loop.append(loop)
    table = [
        (bytes(save([q, q], version=1)), "7D 01 15 02 53 02 71 7A 1B 00"),
        (bytes(save([q, q])), "7E 01000000 15 02 53 02 71 7A 1B 01 01000000"),
        (bytes(save(None)), "7E 00000000 01"),
        (bytes(save(None, version=1)), "7D 01 01"),
        (bytes(save({1: 2})), "7E 00000000 16 01 06 02 09"),
        (bytes(save(loop, version=1)), "7D 01 67 1B 00"),
        (bytes(save(loop)), "7E 01000000 67 1B 01 01000000"),
        # The long rule past 32 bits: a top 0xFF byte goes only when the next byte's sign bit
        # repeats it.
        (bytes(save(int("-2147483649"), version=1)), "7D 01 2F 05 FF FF FF 7F FF"),
        (bytes(save(int("-4294967296"), version=1)), "7D 01 2F 05 00 00 00 00 FF"),
        (bytes(save(int("-549755813888"), version=1)), "7D 01 2F 05 00 00 00 00 80"),
        (bytes(save(int("2147483648"), version=1)), "7D 01 2F 05 00 00 00 80 00"),
    ]
    for got, want in table:
        assert got == hexb(want)


def fresh_long(text):
    """A long made at run time (a literal is also held by its code object)."""
    return int(text)


# Factories build every value anew, so that nothing in it is held by anything but the value.
VALUES = [
    ("ints", lambda: [0, 1, -1, 127, -128, 128, -129, 32767, -32768, 32768, -32769,
                      2**31 - 1, -2**31, True, False, None]),
    ("longs", lambda: [fresh_long("2147483648"), fresh_long("-2147483649"),
                       fresh_long("4294967296"), fresh_long("-4294967296"),
                       fresh_long("-" + "9" * 40), fresh_long("18446744073709551616")]),
    ("floats", lambda: [1.5, -0.0, 0.0, float("inf"), -2.25e300]),
    ("bytes", lambda: [fresh(b""), fresh(b"x"), fresh(b"ab"), fresh(b"z" * 254),
                       fresh(b"z" * 255), fresh(b"\0\1\2")]),
    ("table rows", lambda: [fresh(ROWS[0]), fresh(ROWS[194]), fresh(ROWS[5])]),
    ("unicode", lambda: ["", "a", "ab", "\u00e9", "\u00e9\u00e9", "\u20ac\u20ac",
                         "\U0001f600", "\U0001f600x", "\ud800", "\ud800x", "x" * 300]),
    ("containers", lambda: [tuple(), [], {}, tuple([1]), tuple([1, 2]), tuple([1, 2, 3]),
                            [1], [1, 2], {fresh(b"k1"): [2]}, list(range(300))]),
    ("nested", lambda: {"a": [tuple([1, fresh(b"bc")]), {"d": None}], fresh(b"ef"): 2.5}),
]


@pytest.mark.parametrize("version", [0, 1])
@pytest.mark.parametrize("checksum", [False, True])
@pytest.mark.parametrize("name,factory", VALUES, ids=[v[0] for v in VALUES])
def test_values_match_the_encoder(name, factory, version, checksum):
    value = factory()
    # The root is held here as well, so in version 1 it is eligible for sharing.
    want = encode(value, version=version, checksum=checksum, eligible=[value])
    assert bytes(save(value, version=version, useChecksum=checksum)) == want


def shared_graph():
    s = fresh(b"shared")
    t = tuple([s, 1])
    lst = [s]
    d = {"k": lst}
    big = fresh_long("99999999999")
    return [s, t, t, lst, d, d, big, big, s]


@pytest.mark.parametrize("version", [0, 1])
def test_shared_objects_of_every_kind(version):
    value = shared_graph()
    got = bytes(save(value, version=version))
    assert got == encode(value, version=version, eligible=[value])


def test_version_0_numbers_slots_at_the_second_occurrence():
    a, b = fresh(b"aa"), fresh(b"bb")
    value = [a, b, b, a]
    data = bytes(save(value))
    # b repeats first, so it takes slot 1; the map lists the slots in stream order: a then b.
    assert data == hexb("7E 02000000 15 04 53 02 61 61 53 02 62 62 1B 01 1B 02 02000000 01000000")


def test_string_map_replaces_the_table_for_one_save():
    value = [fresh(b"ab"), fresh(b"x"), fresh(b"itemID")]
    data = bytes(save(value, stringMap={b"ab": 7, b"x": 9}))
    assert data == encode(value, string_map={b"ab": 7, b"x": 9})
    row = bytes(save(fresh(b"itemID")))
    assert row[5:] == bytes([17, ROWS.index(b"itemID") + 1])


def test_table_rows_repeat_as_rows_never_as_references():
    row = fresh(ROWS[3])
    got = bytes(save([row, row, row], version=1))
    assert got[2:] == bytes([21, 3] + [17, 4] * 3)


class Point:
    def __init__(self, x):
        self.x = x


class Bag(dict):
    pass


def f():
    return 1


@pytest.mark.parametrize("version", [0, 1])
def test_classes_functions_and_reductions_by_name(marshal_state, version):
    marshal_state.globalsWhitelist = {Point: 1, Bag: 1, f: 1, len: 1}
    p = Point(3)
    bag = Bag()
    key = fresh(b"k1")
    bag[key] = 5
    value = [Point, f, len, p, bag]
    got = bytes(save(value, version=version))
    assert got == encode(value, version=version, eligible=[value, Point, Bag, f, len, p, bag, p.__dict__, key]
    )
    # NEWOBJ with ((class,), state), then both item runs; dict items come key first.
    assert bytes([0x2D, 0x13 | (0x40 if version else 0)]) + b"\x02k1\x06\x05\x2d" in got


def test_checksum_covers_root_and_map_in_version_0_only_the_root_in_version_1():
    q = fresh(b"qz")
    v0 = bytes(save([q, q], useChecksum=1))
    (stored,) = struct.unpack("<I", v0[6:10])
    assert stored == zlib.adler32(v0[10:], 1)
    v1 = bytes(save([q, q], useChecksum=1, version=1))
    (stored,) = struct.unpack("<I", v1[3:7])
    assert stored == zlib.adler32(v1[7:], 1)


def test_memoryview_is_written_as_a_byte_string():
    view = memoryview(b"hello world")
    assert bytes(save(view))[5:] == hexb("13 0B") + b"hello world"


def test_a_stream_inside_a_stream():
    inner = save(fresh(b"ab"))
    assert bytes(save(inner))[5:] == bytes([43, len(inner)]) + bytes(inner)
