"""Structure lists from Python: the conversion of each field kind with its refusals, the
sequence protocol, the six methods, definitions, half floats against struct's IEEE format, and
bad input against every kind and entry."""
import math
import operator
import random
import struct

import pytest

import vell
import vell_testfixtures as fx

CANNOT = "value can not be converted to structure"
RANGE = "value out of range for structure element"


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("float")


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


def lists():
    return vell.VellTestStructureLists()


# (list, value written, value read back)
IN_RANGE = [
    ("uint8", 255, 255), ("uint8", 0, 0), ("int8", -128, -128), ("int8", 127, 127),
    ("uint16", 65535, 65535), ("int16", -32768, -32768), ("int16", 32767, 32767),
    ("uint32", 2 ** 32 - 1, 2 ** 32 - 1), ("int32", -2 ** 31, -2 ** 31), ("int32", True, 1),
    ("float32", 0.1, 0.10000000149011612), ("float32", 3, 3.0),
    ("float32", 3.4028234663852886e38, 3.4028234663852886e38),
    ("float16", 1.0, 1.0), ("float16", 65520.0, 65536.0), ("float16", 1e300, math.nan),
    ("string", "h\u00e9llo", "h\u00e9llo"), ("string", "", ""),
    ("mixed", (1.5, ("a", "b")), (1.5, ("a", "b"))),
    ("matrix", tuple((float(r), 0.0, 0.0, 1.0) for r in range(4)),
     tuple((float(r), 0.0, 0.0, 1.0) for r in range(4))),
    ("matrix", tuple((1, 2, 3, 4, 5) for _ in range(4)), tuple((1.0, 2.0, 3.0, 4.0) for _ in range(4))),
    ("bool", True, True), ("bool", False, False),
    ("enum", 2, 2),
]


@pytest.mark.parametrize("name, value, expected", IN_RANGE)
def test_values_in_range_read_back(name, value, expected):
    sl = getattr(lists(), name)
    sl.append(value)
    got = sl[0]
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == expected and type(got) is type(expected)


# (list, value, text)
REFUSED = [
    ("uint8", 256, RANGE), ("uint8", -1, CANNOT), ("uint8", 2 ** 32, CANNOT),
    ("int8", 128, RANGE), ("int8", -129, RANGE), ("int8", 2 ** 31, CANNOT), ("int8", "a", CANNOT),
    ("uint16", 65536, RANGE), ("uint16", -1, CANNOT), ("int16", 32768, RANGE),
    ("uint32", 2 ** 32, CANNOT), ("uint32", -1, CANNOT), ("int32", 2 ** 31, CANNOT),
    ("int32", 2 ** 64, CANNOT), ("int32", 1.5, CANNOT), ("int32", None, CANNOT),
    ("float32", 3.5e38, RANGE), ("float32", math.inf, RANGE), ("float32", -math.inf, RANGE),
    ("float32", "1", CANNOT), ("float32", None, CANNOT),
    ("float16", "1", CANNOT), ("float16", b"1", CANNOT),
    ("string", b"bytes", CANNOT), ("string", 1, CANNOT), ("string", "a\0b", CANNOT),
    ("string", "\udc80", CANNOT),
    ("mixed", (1.0, "a"), CANNOT), ("mixed", (1.0, ("a", "b"), 3), CANNOT),
    ("mixed", 1.0, CANNOT), ("mixed", (1.0, ("a", 2)), CANNOT),
    ("matrix", [(0.0,) * 4] * 4, CANNOT), ("matrix", ((0.0,) * 4,) * 3, CANNOT),
    ("matrix", ((0.0,) * 3,) * 4, CANNOT), ("matrix", ([0.0] * 4,) * 4, CANNOT),
    ("matrix", ((1e39, 0.0, 0.0, 0.0),) * 4, RANGE),
    ("bool", 1, CANNOT), ("bool", 0, CANNOT), ("bool", None, CANNOT),
    ("enum", -1, CANNOT),
]


@pytest.mark.parametrize("name, value, text", REFUSED)
def test_refusals_carry_their_text_and_change_nothing(name, value, text):
    sl = getattr(lists(), name)
    for call in (sl.append, lambda v: sl.insert(0, v)):
        with pytest.raises(TypeError) as raised:
            call(value)
        assert str(raised.value) == text
        assert len(sl) == 0


def test_a_failed_assignment_leaves_the_element_unchanged():
    s = lists()
    s.mixed.append((1.0, ("a", "b")))
    with pytest.raises(TypeError, match=f"^{CANNOT}$"):
        s.mixed[0] = (2.0, ("c", 3))  # the float and the first string would convert
    assert s.mixed[0] == (1.0, ("a", "b"))
    s.mixed[0] = (2.0, ("c", "d"))
    assert s.mixed[0] == (2.0, ("c", "d"))


def test_bad_input_against_every_kind_and_entry():
    # Each value is either taken or refused with TypeError; a refusal changes no byte.
    bad = [None, math.nan, math.inf, 2 ** 64, -1, b"x", RaisingFloat(), RaisingIndex(), object(),
           (), (1,) * 40, "x"]
    s = lists()
    names = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float16",
             "string", "mixed", "matrix", "bool", "enum"]
    first = {name: value for name, value, _ in IN_RANGE}
    for name in names:
        sl = getattr(s, name)
        sl.append(first[name])
        for value in bad:
            for call in (sl.append, lambda v: sl.insert(0, v), lambda v: operator.setitem(sl, 0, v)):
                before = fx.StructureListBytes(sl)
                try:
                    call(value)
                except TypeError as e:
                    assert str(e) in (CANNOT, RANGE)
                    assert fx.StructureListBytes(sl) == before


def test_one_field_is_a_bare_value_several_a_tuple():
    s = lists()
    s.uint8.append(3)
    assert s.uint8[0] == 3
    s.mixed.append((0.5, ("x", "y")))
    assert s.mixed[0] == (0.5, ("x", "y"))


def test_definitions():
    s = lists()
    expected = {
        "uint8": (("uint8", 8, 0, None),), "int8": (("int8", 0, 0, None),),
        "uint16": (("uint16", 9, 0, None),), "int16": (("int16", 1, 0, None),),
        "uint32": (("uint32", 10, 0, None),), "int32": (("int32", 2, 0, None),),
        "float32": (("float32", 4, 0, None),), "float16": (("float16", 3, 0, None),),
        "string": (("string", 5, 0, None),),
        "mixed": (("float", 4, 0, None), ("string", 0x25, 8, None)),
        "matrix": (("matrix", 0x66, 0, None),), "bool": (("bool", 7, 0, None),),
        "enum": (("enumValue", 10, 0, [["ValueOne", 1, ""], ["ValueTwo", 2, ""]]),),
    }
    for name, definition in expected.items():
        sl = getattr(s, name)
        assert sl.GetStructureDefinition() == definition
        assert sl.GetDefaultValue() is None
    a = vell.VellTestHelperAttributes()
    assert a.myStructureList.GetStructureDefinition() == (
        ("intValue", 2, 0, None), ("floatValue", 4, 4, None), ("vecValue", 0x44, 8, None))


def test_the_elements_are_one_block_of_bytes():
    a = vell.VellTestHelperAttributes()
    for i in range(3):
        a.myStructureList.append((i, i / 2, (1.0, 2.0, float(i))))
    data = fx.StructureListBytes(a.myStructureList)
    assert len(data) == 3 * 20
    assert list(struct.iter_unpack("<if3f", data)) == [
        (i, i / 2, 1.0, 2.0, float(i)) for i in range(3)]
    s = lists()
    s.float16.append(1.0)
    s.uint16.append(0x3C00)
    assert fx.StructureListBytes(s.float16) == fx.StructureListBytes(s.uint16) == b"\x00\x3c"
    assert s.uint16[0] == 0x3C00 and s.float16[0] == 1.0


def test_insert_positions():
    sl = lists().int32
    sl.insert(5, 1)     # past the end: appends
    sl.insert(0, 0)
    sl.insert(-1, 9)    # before the last, as Python's list
    sl.insert(-100, 8)  # before the first
    sl.insert(2 ** 40, 7)
    assert list(sl) == [8, 0, 9, 1, 7]
    peer = []
    for index, value in ((5, 1), (0, 0), (-1, 9), (-100, 8), (2 ** 40, 7)):
        peer.insert(index, value)
    assert list(sl) == peer
    with pytest.raises(OverflowError):
        sl.insert(2 ** 64, 1)


def test_remove_at_and_its_texts():
    sl = lists().int16
    for v in (1, 2, 3):
        sl.append(v)
    for index in (-1, 3, 2 ** 62):
        with pytest.raises(IndexError) as raised:
            sl.removeAt(index)
        assert str(raised.value) == f"Structure list removeAt index {index} out of range"
    sl.removeAt(1)
    assert list(sl) == [1, 3]
    with pytest.raises(TypeError):
        sl.removeAt("0")
    with pytest.raises(OverflowError):
        sl.removeAt(2 ** 64)


def test_sequence_protocol():
    sl = lists().uint32
    for v in (10, 20, 30):
        sl.append(v)
    assert len(sl) == 3 and sl[-1] == 30 and list(sl) == [10, 20, 30]
    with pytest.raises(IndexError, match="^list index 3 out of range, size is 3$"):
        sl[3]
    with pytest.raises(IndexError, match="^list index 3 out of range, size is 3$"):
        sl[3] = 1
    sl[1] = 21
    del sl[0]
    assert list(sl) == [21, 30]
    with pytest.raises(TypeError):
        sl["x"]
    it = iter(sl)
    assert next(it) == 21 and type(it).__name__ == "StructureListIterator"
    sl.clear(1, 2, 3)  # arguments are ignored
    assert len(sl) == 0
    with pytest.raises(StopIteration):
        next(it)


def test_methods_types_and_docstrings():
    s = lists()
    assert type(s.int8).__name__ == "StructureList" and type(s.mixed) is not type(s.int8)
    assert repr(type(s.int8)) == repr(type(s.mixed)) == "<class 'vell.StructureList'>"
    assert [m for m in s.int8.__methods__ if not m[0].isupper() or m.startswith("Get")][:6] == [
        "clear", "append", "insert", "removeAt", "GetStructureDefinition", "GetDefaultValue"]
    assert s.int8.append.__doc__ == "Appends a value to the list"
    assert s.int8.removeAt.__doc__ == ("Removes element at the given index\nArguments:\n"
                                      "index - element index to remove")
    with pytest.raises(TypeError):
        type(s.int8)()
    with pytest.raises(TypeError):
        s.int8.append()
    with pytest.raises(TypeError):
        s.int8.GetStructureDefinition(1)


def test_the_list_keeps_its_owner_alive():
    sl = lists().string
    sl.append("kept")
    import gc
    gc.collect()
    assert sl[0] == "kept"


def test_a_copy_takes_the_elements():
    s = lists()
    s.mixed.append((1.0, ("a", "b")))
    s.float16.append(0.5)
    c = s.CloneTo()
    assert list(c.mixed) == [(1.0, ("a", "b"))] and list(c.float16) == [0.5]
    c.mixed.clear()
    assert len(s.mixed) == 1


# ---- half floats ----------------------------------------------------------------------------

def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def test_every_pattern_survives_16_to_32_to_16():
    for p in range(65536):
        x = fx.Float16To32(p)
        if p & 0x7FFF == 0x7FFF:
            assert math.isnan(x)
        assert fx.Float32To16(f32_bits(x)) == p


def test_struct_agrees_where_the_formats_do():
    rng = random.Random(14)
    values = [2 ** -14, 65504.0, 65519.99, 1.0, 1 + 2 ** -11, 1 + 3 * 2 ** -11]
    values += [struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0] for _ in range(200000)]
    checked = 0
    for x in values:
        x = struct.unpack("<f", struct.pack("<f", x))[0]
        if not (2 ** -14 <= abs(x) < 65520):
            continue
        ieee = struct.unpack("<H", struct.pack("<e", x))[0]
        assert fx.Float32To16(f32_bits(x)) == ieee, x
        checked += 1
    assert checked > 1000
    for p in range(65536):
        if (p >> 10) & 31 != 31:
            assert fx.Float16To32(p) == struct.unpack("<e", struct.pack("<H", p))[0]


def test_struct_differs_where_the_formats_do():
    assert fx.Float16To32(0x7C00) == 65536.0
    assert struct.unpack("<e", b"\x00\x7c")[0] == math.inf
    with pytest.raises(OverflowError):
        struct.pack("<e", 65520.0)
    assert fx.Float32To16(f32_bits(65520.0)) == 0x7C00
    assert fx.Float32To16(f32_bits(math.nan)) == 0x7FFF
    assert struct.unpack("<H", struct.pack("<e", math.nan))[0] != 0x7FFF
    assert fx.Float32To16(f32_bits(math.inf)) == 0x7FFF
    # Subnormals: bits shifted out do not take part in the rounding, unlike IEEE.
    x = struct.unpack("<f", struct.pack("<I", 0x33000001))[0]  # just above 2**-25
    assert fx.Float32To16(f32_bits(x)) == 0x0000
    assert struct.unpack("<H", struct.pack("<e", x))[0] == 0x0001
