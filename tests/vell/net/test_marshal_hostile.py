"""Hostile input: every failure is a Python exception carrying the reader's text, and the
input that failed is dumped for inspection."""
import pickle
import struct

import pytest

import vell

m = vell.marshal

V1 = b"}\x01"
V0 = b"~\0\0\0\0"


def v0(payload, slots=()):
    return b"~" + struct.pack("<i", len(slots)) + payload + b"".join(struct.pack("<i", s) for s in slots)


def big(n):
    return b"\xff" + struct.pack("<i", n)


# (label, input, inner exception type, inner text)
HOSTILE = [
    ("empty", b"", RuntimeError, "Can't read 1 elements of 1 bytes, only have 0 bytes left"),
    ("bad header", b"x\x01", ValueError, "invalid marshal header"),
    ("no version byte", b"}", RuntimeError, "Can't read 1 elements of 1 bytes, only have 0 bytes left"),
    ("short map count", b"~\0\0", RuntimeError, "Can't read 1 elements of 4 bytes, only have 2 bytes left"),
    ("negative map count", b"~" + struct.pack("<i", -1) + b"\x01", ValueError,
     "invalid mapcount in marshal stream, -1."),
    ("map longer than data", b"~" + struct.pack("<i", 3) + b"\x01\0\0\0\0", ValueError,
     "Too little data in marshal stream, 10 bytes. I really wanted at least 17 bytes total, "
     "mapcount in header is 3"),
    ("map slot 0", v0(b"\x01", [0]), ValueError, "Bogus map data in marshal stream."),
    ("map slot past N", v0(b"\x01", [2]), ValueError, "Bogus map data in marshal stream."),
    ("more flagged values than slots", v0(b"\x55\x02\x53\x02ab\x53\x02cd", [1]), RuntimeError,
     "Shared object table overflow"),
    ("tag 0", V1 + b"\x00", RuntimeError, "Invalid type tag 0 in stream."),
    ("tag 12", V1 + b"\x0c", RuntimeError, "Invalid type tag 12 in stream."),
    ("tag 0x80", V1 + b"\x80", RuntimeError, "Invalid type tag -128 in stream."),
    ("marker as a value", V1 + b"\x2d", RuntimeError, "Invalid type tag 45 in stream."),
    ("row without its header", V1 + b"\x2a", RuntimeError,
     "Can't read 1 elements of 1 bytes, only have 0 bytes left"),
    ("huge string", V1 + b"\x13" + big(0x7FFFFFFF), RuntimeError,
     "Can't read 2147483647 elements of 1 bytes, only have 0 bytes left"),
    ("huge utf-16", V1 + b"\x12" + big(0x7FFFFFFF) + b"ab", RuntimeError,
     "Can't read 2147483647 elements of 2 bytes, only have 2 bytes left"),
    ("list count over the bytes left", V1 + b"\x15" + big(300) + b"\x01" * 10, RuntimeError,
     "Can't read 300 elements of 1 bytes, only have 10 bytes left"),
    ("huge dict", V1 + b"\x16" + big(0x40000000) + b"\x01\x01", RuntimeError,
     "Can't read 1073741824 elements of 2 bytes, only have 2 bytes left"),
    ("negative count", V1 + b"\x14" + big(-1), RuntimeError, "Can't read -1 elements"),
    ("huge long", V1 + b"\x2f" + big(0x7FFFFFF0), RuntimeError,
     "Can't read 2147483632 elements of 1 bytes, only have 0 bytes left"),
    ("huge stream", V1 + b"\x2b" + big(0x7FFFFFFF), RuntimeError,
     "Can't read 2147483647 elements of 1 bytes, only have 0 bytes left"),
    ("deep nesting", V1 + b"\x27" * 5000 + b"\x01", RuntimeError,
     "Maximum recursion depth of 1024 reached"),
    ("reference past the table v1", V1 + b"\x1b\x05", ValueError, "Invalid TY_REFERENCE in stream"),
    ("reference 0 in v0", v0(b"\x1b\x00"), ValueError, "Invalid TY_REFERENCE in stream"),
    ("reference to an empty slot", v0(b"\x15\x02\x1b\x01\x53\x02ab", [1]), ValueError,
     "Invalid TY_REFERENCE in stream"),
    ("negative reference", V1 + b"\x1b" + big(-5), ValueError, "Invalid TY_REFERENCE in stream"),
    ("self referencing tuple", V1 + b"\x54\x01\x1b\x00", RuntimeError, "Self referencing tuple"),
    # Through tuples alone a tuple would hold itself, and hashing it would never end.
    ("tuple reaching itself through a tuple", V1 + b"\x54\x01\x25\x1b\x00", RuntimeError,
     "Self referencing tuple"),
    ("tuple reaching itself through a reduction",
     V1 + b"\x54\x01\x22\x2c\x02\x12vell.MarshalStream\x25\x1b\x00--", RuntimeError,
     "Self referencing tuple"),
    ("tuple reaching itself through a list a reduction gets",
     V1 + b"\x54\x01\x22\x2c\x02\x12vell.MarshalStream\x25\x27\x1b\x00--", RuntimeError,
     "Self referencing tuple"),
    ("bad utf-8", V1 + b"\x2e\x02\xff\xfe", UnicodeDecodeError, None),
    ("string table index 0", V1 + b"\x11\x00", RuntimeError, "Invalid string table index 0"),
    ("string table index 196", V1 + b"\x11\xc4", RuntimeError, "Invalid string table index 196"),
    ("second checksum block", V1 + b"\x1c\0\0\0\0\x1c\0\0\0\0\x01", RuntimeError,
     "Invalid type tag 28 in stream."),
    ("bad crc v0", V0 + b"\x1c\0\0\0\0\x01", ValueError, "Bad CRC"),
    ("callback data without a callback", V1 + b"\x19\x01", RuntimeError,
     "Unmarshal stream contains custom data but I have no callback method"),
    ("reduce payload not a tuple", V1 + b"\x22\x09--", TypeError,
     "TY_REDUCE payload must be (callable, args) or (callable, args, state)"),
    ("reduce of a non-callable", V1 + b"\x22\x2c\x09\x24--", TypeError,
     "TY_REDUCE payload must be (callable, args) or (callable, args, state)"),
    ("newobj without a class", V1 + b"\x23\x25\x25\x09--", TypeError,
     "TY_NEWOBJ payload must be (args,) or (args, state) with a class first in args"),
    ("newobj with empty args", V1 + b"\x23\x25\x24--", TypeError,
     "TY_NEWOBJ payload must be (args,) or (args, state) with a class first in args"),
    ("items run without its marker", V1 + b"\x22\x2c\x02\x12vell.MarshalStream\x25\x13\x01a",
     RuntimeError, "Can't read 1 elements of 1 bytes, only have 0 bytes left"),
    ("instance name not a string", V1 + b"\x17\x09\x01", RuntimeError, "expected string"),
    ("truncated pickle", V1 + b"\x21" + pickle.dumps([1, 2], 2)[:-3], RuntimeError, None),
    ("pickle sized buffer", V1 + b"\x21\x80\x05\x96" + b"\xff" * 7 + b"\x7f", KeyError, None),
    ("pickle reading past the end", V1 + b"\x21\x80\x02B\xff\xff\xff\x7f", RuntimeError,
     "Can't read 2147483647 elements of 1 bytes, only have 0 bytes left"),
]


@pytest.mark.parametrize("label,data,kind,text", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_input_raises_the_readers_error(label, data, kind, text, dump_file):
    with pytest.raises(RuntimeError) as caught:
        m.Load(data)
    inner_type, inner, size, position, crc = caught.value.args
    if kind is not RuntimeError or text is not None:
        assert isinstance(inner, kind) and inner_type is type(inner)
    if text is not None:
        assert str(inner) == text
    assert size == len(data) and 0 <= position <= size and crc in (0, 1)
    assert dump_file.read_bytes() == data


def test_an_empty_buffer_reports_where_it_stopped():
    with pytest.raises(RuntimeError) as caught:
        m.Load(b"")
    assert caught.value.args[2:] == (0, 0, 0)


def test_every_truncation_of_a_rich_stream_fails_cleanly():
    value = {"a": [1, 2.5, ("x" * 40, b"bytes" * 10)], b"itemID": -2**70, 3: {"nested": [None]}}
    for version in (0, 1):
        data = bytes(m.Save(value, version=version, useChecksum=1))
        for cut in range(len(data)):
            with pytest.raises((RuntimeError, ValueError)):
                m.Load(data[:cut])


def test_the_unread_items_of_a_tuple_are_none(marshal_state):
    # A reduction inside a list inside a tuple sees the tuple before its items are read.
    marshal_state.globalsWhitelist = {repr: 1}
    payload = b"\x54\x02\x27" + b"\x22\x2c\x02\x0dbuiltins.repr\x25\x1b\x00--" + b"\x09"
    assert m.Load(V1 + payload) == (["(None, None)"], 1)


def test_a_tuple_may_reach_itself_through_a_list_or_a_dict():
    for version in (0, 1):
        t = ([], {})
        t[0].append(t)
        t[1]["me"] = t
        back = m.Load(m.Save(t, version=version))
        assert back[0][0] is back and back[1]["me"] is back


def test_the_dump_replaces_a_link_and_never_writes_through_it(dump_file, scratch):
    target = scratch / "target"
    target.write_bytes(b"keep")
    dump_file.symlink_to(target)
    with pytest.raises(RuntimeError):
        m.Load(b"x\x01")
    assert target.read_bytes() == b"keep"
    assert not dump_file.is_symlink() and dump_file.read_bytes() == b"x\x01"
    assert sorted(p.name for p in scratch.iterdir()) == [dump_file.name, "target"]


def test_a_bad_crc_in_version_1_is_bare_and_not_dumped(dump_file):
    data = bytearray(m.Save([1, 2], useChecksum=1, version=1))
    data[-1] ^= 1
    with pytest.raises(ValueError, match="^Bad CRC$"):
        m.Load(bytes(data))
    assert not dump_file.exists()


def test_a_str_is_not_a_buffer():
    with pytest.raises(TypeError, match="argument must be a string or buffer"):
        m.Load("~\0\0\0\0\x01")


def test_a_pickle_memo_index_far_out_allocates_nothing_for_it():
    assert m.Load(V1 + b"\x21\x80\x02]r\xff\xff\xff\x7fj\xff\xff\xff\x7f\x86.") == ([], [])
