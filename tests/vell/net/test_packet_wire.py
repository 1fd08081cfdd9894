"""The routing header and the value coding against the encoder written from the wire rules
(packet_codec): golden bytes at every class boundary, every cut of a header and a payload,
and the reader's refusals."""
import pytest

import vell
import vell_testfixtures as fx

from bitwire import Encoder
from packet_codec import (HEADER_CODES, INT32, INT64, ROWS, PacketEncoder, header_bytes, key_of,
                          value_bytes)

BOUNDARIES_U32 = [0, 15, 16, (1 << 24) - 1, 1 << 24, (1 << 32) - 1]
BOUNDARIES_U64 = [0, 31, 32, (1 << 30) - 1, 1 << 30, (1 << 64) - 1]
BOUNDARIES_I64 = [0, 1, -1, (1 << 30) - 1, -(1 << 30), INT64[0], INT64[1]]
BOUNDARIES_I32 = [0, 15, -16, 1 << 24, INT32[0], INT32[1]]


def header_cases():
    cases = []
    for v in BOUNDARIES_I64:
        cases.append(((v, 1, -v if v != INT64[0] else 7, 0, 0, 0, 0, False, 0), ()))
    for v in BOUNDARIES_I32:
        cases.append(((0, 2, 9, v, 0, 0, 0, True, 0), ()))
    for v in BOUNDARIES_U32:
        cases.append(((0, 2, 9, 1, 0, v, v, False, 0), ()))
    for v in BOUNDARIES_U64:
        cases.append(((0, 2, 9, 1, 0, 0, 0, True, v), ()))
    cases.append(((0, 2, 0, key_of("VellNet::BatchPacket"), 3, 0, 40, True, (1 << 63) | 12345),
                  (1, 1 << 30, (1 << 64) - 1)))
    cases.append(((INT64[0], INT64[0], INT64[0], INT32[0], (1 << 32) - 1, (1 << 32) - 1,
                   (1 << 32) - 1, True, (1 << 64) - 1), ()))
    return cases


@pytest.mark.parametrize("fields,forks", header_cases())
def test_headers_are_written_and_read_as_the_wire_rules_say(fields, forks):
    fields = list(fields)
    fields[4] = len(forks) if forks else fields[4]
    expected, _ = header_bytes(fields, forks)
    source, address, destination, key, _, reserved, latency, immediate, ping = fields
    if not forks and fields[4] == 0:
        assert fx.NetPackHeader(source, address, destination, key, reserved, latency, immediate,
                                ping) == expected
    if forks:
        assert fx.NetPackHeader(source, address, destination, key, reserved, latency, immediate,
                                ping, forks) == expected
    assert fx.NetReadHeader(expected) == tuple(fields)


def test_the_longest_header_without_forks_takes_52_bytes():
    fields = (INT64[0], INT64[0], INT64[0], INT32[0], (1 << 32) - 1, (1 << 32) - 1,
              (1 << 32) - 1, True, (1 << 64) - 1)
    assert len(header_bytes(fields)[0]) == 52


def test_1024_fork_targets_fit_the_multicast_buffer():
    forks = [(1 << 64) - 1] * 1024
    data = fx.NetPackHeader(INT64[0], INT64[0], INT64[0], INT32[0], (1 << 32) - 1,
                            (1 << 32) - 1, True, (1 << 64) - 1, forks)
    assert data == header_bytes((INT64[0], INT64[0], INT64[0], INT32[0], 1024, (1 << 32) - 1,
                                 (1 << 32) - 1, True, (1 << 64) - 1), forks)[0]
    assert len(data) <= 10306


@pytest.mark.parametrize("fields", [
    (0, 1, 5, key_of("VellNet::pong"), 0, 0, 0, True, 77),
    (-3, 2, 1 << 40, -1, 0, 0, 999, False, (1 << 63) | 5),
], ids=["pong", "ping stamp"])
def test_every_cut_of_a_header_reads_as_the_end_rules_say(fields):
    data, encoder = header_bytes(fields)
    for cut in range(len(data) + 1):
        end = 8 * cut
        straddles = any(start < end < stop for start, stop in encoder.spans)
        # A field that begins at or after the end reads as 0 and leaves the header valid.
        expected = None if straddles else tuple(
            value if stop <= end else (False if code == "bool" else 0)
            for (start, stop), code, value in zip(encoder.spans, HEADER_CODES, fields))
        assert fx.NetReadHeader(data[:cut]) == expected, cut


def test_a_header_ending_where_the_ping_stamp_would_begin_reads_it_as_0():
    fields = (0, 1, 2, 3, 0, 0, 0, True, 0)
    data, encoder = header_bytes(fields)
    ping_start = encoder.spans[8][0]
    if ping_start % 8 == 0:
        assert fx.NetReadHeader(data[:ping_start // 8]) == fields


@pytest.mark.parametrize("name,key", [
    ("VellNet::pong", 0x4CEB989F),
    ("\xe9t\xe9", key_of("\xe9t\xe9")),
    ("", 0),
])
def test_packet_keys(name, key):
    signed = key - (1 << 32) if key >= 1 << 31 else key
    assert fx.NetKeyFromName(name) == signed == key_of(name)


class IntSub(int):
    pass


class StrSub(str):
    pass


VALUES = [
    None, True, False,
    0, 15, 16, -16, (1 << 24) - 1, 1 << 24, INT32[0], INT32[1],
    INT32[1] + 1, INT32[0] - 1, (1 << 30) - 1, 1 << 30, INT64[0], INT64[1],
    0.0, -1.5, float("inf"), 1e300,
    "", "itemID", "typeID", "not a row", "h\xe9llo \u20ac", "itemID\x00tail",
    [], (), {}, [1, [2, (3, None)], {"typeID": 2.5}],
    (True, False, None, "x" * 300),
    {1: "a", "b": [1, 2], (1, 2): None},
    b"raw bytes", b"", "\udcff surrogate",
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_values_are_written_as_the_wire_rules_say_and_read_back(value):
    expected, _ = value_bytes(value)
    assert fx.NetSerialize(value) == expected
    back = fx.NetUnserialize(expected)
    assert back == value
    if type(value) in (str, int, float, list, tuple, dict, bytes) or value in (None, True, False):
        assert type(back) is type(value)


# An int of one digit is taken from the object itself, a wider one through the general
# conversion: both sides of that edge, alone and as elements among the other scalars.
ONE_DIGIT_EDGES = [(1 << 30) - 1, 1 << 30, 1 - (1 << 30), -(1 << 30), 1, -1, (1 << 60) - 1,
                   1 << 60, -(1 << 60)]


@pytest.mark.parametrize("value", [shape for v in ONE_DIGIT_EDGES
                                   for shape in (v, (v,), [v], (True, v, None, 2.5, v, False))],
                         ids=repr)
def test_ints_on_both_sides_of_one_digit_are_written_as_the_wire_rules_say(value):
    expected, _ = value_bytes(value)
    assert fx.NetSerialize(value) == expected
    back = fx.NetUnserialize(expected)
    assert back == value and type(back) is type(value)
    if type(value) is not int:
        assert [type(x) for x in back] == [type(x) for x in value]


@pytest.mark.parametrize("value", [IntSub(5), StrSub("itemID"), bytearray(b"ab")], ids=repr)
def test_subclasses_of_the_built_in_types_are_marshalled(marshal_state, value):
    marshal_state.globalsWhitelist = {IntSub: 1, StrSub: 1, bytearray: 1}
    expected, _ = value_bytes(value)
    data = fx.NetSerialize(value)
    assert data == expected
    assert data[0] & 0x7F == 0x59  # code 11
    back = fx.NetUnserialize(data)
    assert back == value and type(back) is type(value)


def test_an_object_the_marshal_writer_refuses_fails_the_write(marshal_state):
    marshal_state.globalsWhitelist = None
    with pytest.raises(RuntimeError):
        fx.NetSerialize([1, IntSub(5)])


def test_a_marshal_stream_travels_as_its_bytes_and_reads_back_as_bytes():
    stream = vell.marshal.Save([1, 2])
    expected, _ = value_bytes(stream)
    assert fx.NetSerialize(stream) == expected
    assert fx.NetUnserialize(expected) == stream.Str()
    # The native entry writes the body alone: the length code and Str's bytes.
    for packed in (stream, vell.MarshalStream(b"")):
        body = PacketEncoder()
        body.unsigned(len(packed.Str()), 32)
        body.op(("bytes", packed.Str()))
        assert fx.NetPackMarshalStream(packed) == body.finish()
    with pytest.raises(TypeError):
        fx.NetPackMarshalStream(b"bytes")
    # An empty body still ends on a byte boundary, so what follows it reads back.
    empty = vell.MarshalStream(b"")
    values = [(empty, "x"), empty, 7]
    data = fx.NetSerialize(values)
    assert data == value_bytes(values)[0]
    assert fx.NetUnserialize(data) == [(b"", "x"), b"", 7]


def test_a_row_followed_by_a_zero_byte_goes_as_a_literal():
    data = fx.NetSerialize("itemID\x00tail")
    e = Encoder()
    e.unsigned(1, 32)
    e.put(0, 1)
    e.unsigned(11, 32)
    e.op(("bytes", b"itemID\x00tail"))
    assert data == e.finish()
    assert fx.NetSerialize("itemID") == bytes([0x89, 0x00])  # code 1, row bit, index 0


@pytest.mark.parametrize("value", [
    [1, "typeID", (2.5, None, {"a": [True]})],
    {"itemID": 1 << 40, "x": b"bytes"},
    "a literal string",
    (123456789, 2, 987654321, -559038737, 0, 0, 40, True, 1234567),
], ids=["list", "dict", "literal", "tuple of fields"])
def test_every_cut_of_a_payload_fails_until_the_value_is_whole(value):
    data, bits = value_bytes(value)
    for cut in range(len(data)):
        if 8 * cut >= bits:
            assert fx.NetUnserialize(data[:cut]) == value
        else:
            with pytest.raises(ValueError, match="value did not read"):
                fx.NetUnserialize(data[:cut])
    assert fx.NetUnserialize(data + b"\xff\x00") == value  # bytes after the value are ignored


def stream(*ops):
    e = Encoder()
    for code, value in ops:
        if code == "u32":
            e.unsigned(value, 32)
        else:
            e.op((code, value))
    return e.finish()


@pytest.mark.parametrize("data", [
    b"",                                          # no code at all
    stream(("u32", 12)),                          # unknown code
    stream(("u32", 1), ("bool", True), ("u32", 195)),  # string index past the table
    stream(("u32", 5), ("u32", (1 << 32) - 1)),   # four billion elements, no bits for them
    stream(("u32", 9), ("u32", 3), ("u32", 0), ("u32", 0)),  # dict short of entries
    stream(("u32", 1), ("bool", False), ("u32", 100)),  # literal longer than the bytes
    stream(("u32", 11), ("u32", 3), ("bytes", b"bad")),  # marshal body that does not read
    stream(("u32", 1), ("bool", False), ("u32", 1), ("bytes", b"\xff")),  # not UTF-8
], ids=["empty", "code 12", "row 195", "huge count", "short dict", "long literal",
        "bad marshal", "bad utf-8"])
def test_bad_payloads_fail_to_read(data):
    with pytest.raises(ValueError, match="value did not read"):
        fx.NetUnserialize(data)


def test_duplicate_keys_in_a_dict_leave_the_last_value():
    data = stream(("u32", 9), ("u32", 2), ("u32", 2), ("i32", 1), ("u32", 2), ("i32", 10),
                  ("u32", 2), ("i32", 1), ("u32", 2), ("i32", 20))
    assert fx.NetUnserialize(data) == {1: 20}


def depth_of(value):
    depth = 0
    while value:
        value = value[0]
        depth += 1
    return depth


def test_nesting_is_bounded_both_ways():
    deep = []
    for _ in range(1000):
        deep = [deep]
    assert depth_of(fx.NetUnserialize(fx.NetSerialize(deep))) == 1000
    deeper = []
    for _ in range(1100):
        deeper = [deeper]
    with pytest.raises(RecursionError):
        fx.NetSerialize(deeper)
    data = stream(*([("u32", 5), ("u32", 1)] * 1100 + [("u32", 0)]))
    with pytest.raises(ValueError):
        fx.NetUnserialize(data)
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        fx.NetSerialize(looped)


def test_an_int_beyond_64_bits_raises_overflowerror():
    with pytest.raises(OverflowError):
        fx.NetSerialize([1, 1 << 64])
    with pytest.raises(OverflowError):
        fx.NetSerialize(INT64[0] - 1)


def test_the_string_rows_are_the_marshal_table():
    assert len(ROWS) == 195
    for index in (0, 194):
        expected, _ = value_bytes(ROWS[index].decode())
        assert fx.NetSerialize(ROWS[index].decode()) == expected
