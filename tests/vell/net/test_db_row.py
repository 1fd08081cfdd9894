"""Database rows: building, the conversions of each column type with their warnings, every
access path with its own texts, raw data, the header, pickling, capsules and collection."""
import ctypes
import gc
import math
import pickle
import warnings
import weakref

import struct

import pytest

import vell_testfixtures as fx
from vell import db

from dbrow_model import Layout

T = db
ALL = (("i1", T.DBTYPE_I1), ("ui1", T.DBTYPE_UI1), ("bool", T.DBTYPE_BOOL), ("i2", T.DBTYPE_I2),
       ("ui2", T.DBTYPE_UI2), ("i4", T.DBTYPE_I4), ("ui4", T.DBTYPE_UI4), ("r4", T.DBTYPE_R4),
       ("i8", T.DBTYPE_I8), ("ft", T.DBTYPE_FILETIME), ("ui8", T.DBTYPE_UI8),
       ("r8", T.DBTYPE_R8), ("cy", T.DBTYPE_CY), ("s", T.DBTYPE_STR), ("w", T.DBTYPE_WSTR),
       ("b", T.DBTYPE_BYTES))
DEFAULTS = dict(i1=0, ui1=0, bool=False, i2=0, ui2=0, i4=0, ui4=0, r4=0.0, i8=0, ft=0, ui8=0,
                r8=0.0, cy=0.0, s=None, w=None, b=None)
EXAMPLE = (("a", T.DBTYPE_I4), ("b", T.DBTYPE_BOOL), ("c", T.DBTYPE_I8), ("d", T.DBTYPE_STR),
           ("e", T.DBTYPE_UI1))


@pytest.fixture
def row():
    return db.Row(db.RowDescriptor(ALL))


def test_a_new_row_reads_the_defaults(row):
    values = {name: getattr(row, name) for name, _ in ALL}
    assert values == DEFAULTS
    assert [type(values[k]) for k in ("bool", "r4", "cy")] == [bool, float, float]


@pytest.mark.parametrize("name", [name for name, _ in ALL])
def test_none_then_five_in_every_column(row, name):
    row[name] = None
    assert row[name] is None
    row[name] = 5
    assert row[name] == (True if name == "bool" else 5)


# (column, given, read back, warning text or None)
CONVERSIONS = [
    ("ui1", 300, 44, "integer was truncated"),
    ("i1", -129, 127, "integer was truncated"),
    ("i1", -128, -128, None),
    ("i2", 40000, 40000 - 65536, "integer was truncated"),
    ("ui2", -1, 65535, "integer was truncated"),
    ("i4", -2 ** 31, -2 ** 31, None),
    ("ui4", -1, -1, None),
    ("ui4", 2 ** 31 - 1, 2 ** 31 - 1, None),
    ("r4", 1.1, float(ctypes.c_float(1.1).value), "float was truncated"),
    ("r4", 0.5, 0.5, None),
    ("r8", 1.1, 1.1, None),
    ("cy", 1.23456, 1.23, None),
    ("cy", 0.125, 0.13, None),  # half up, where round() would give 0.12
    ("cy", -1.125, -1.12, None),
    ("cy", 7, 7.0, None),
    ("i8", -2 ** 63, -2 ** 63, None),
    ("i8", 2 ** 63 - 1, 2 ** 63 - 1, None),
    ("ui8", 2 ** 64 - 1, 2 ** 64 - 1, None),
    ("ft", 2 ** 64 - 1, 2 ** 64 - 1, None),
    ("bool", [], False, None),
    ("bool", "x", True, None),
    ("s", "text", "text", None),
    ("b", b"raw", b"raw", None),
]


@pytest.mark.parametrize("name, given, expected, warning", CONVERSIONS)
def test_conversions_and_their_warnings(row, name, given, expected, warning):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        row[name] = given
    assert [str(w.message) for w in caught] == ([warning] if warning else [])
    assert all(w.category is UserWarning for w in caught)
    assert row[name] == expected and type(row[name]) is type(expected)


@pytest.mark.parametrize("name, given, stored", [("ui1", 300, b"\x2c"),
                                                  ("r4", 1.1, struct.pack("<f", 1.1))])
def test_a_truncation_fails_the_write_when_warnings_are_errors_after_storing(row, name, given,
                                                                            stored):
    row[name] = None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            row[name] = given
    assert row[name] is None  # the null flag stays as it was
    at = Layout(ALL).offset[name]
    assert row.__data__[0][at:at + len(stored)] == stored


# (column, given, exception, text or None)
REFUSALS = [
    ("ui4", 2 ** 31, OverflowError, None),
    ("i4", -2 ** 31 - 1, OverflowError, None),
    ("ui1", 2 ** 40, OverflowError, None),
    ("i8", 2 ** 63, OverflowError, None),
    ("ui8", -1, OverflowError, None),
    ("ft", 2 ** 64, OverflowError, None),
    ("cy", math.nan, OverflowError, "currency value out of range"),
    ("cy", math.inf, OverflowError, "currency value out of range"),
    ("cy", -math.inf, OverflowError, "currency value out of range"),
    ("cy", 1e15, OverflowError, "currency value out of range"),
    ("i4", "7", TypeError, None),
    ("r8", "7", TypeError, None),
]


@pytest.mark.parametrize("name, given, kind, text", REFUSALS)
def test_refused_values_leave_the_null_flag(row, name, given, kind, text):
    row[name] = None
    with pytest.raises(kind) as caught:
        row[name] = given
    if text:
        assert str(caught.value) == text
    assert row[name] is None


def test_currency_limits_that_still_fit():
    r = db.Row(db.RowDescriptor((("cy", T.DBTYPE_CY),)))
    r.cy = 9.2e14
    assert r.cy == 9.2e14


def test_a_bool_whose_truth_test_raises_counts_as_true(row):
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    row.bool = Bad()
    assert row.bool is True


# (label, action, exception, text)
ACCESS = [
    ("position", lambda r: ctypes.pythonapi.PySequence_GetItem(r, 9), IndexError,
     "index out of range: 9"),
    ("position assignment", lambda r: ctypes.pythonapi.PySequence_SetItem(r, 9, 1), IndexError,
     "index out of range: 9"),
    ("key position", lambda r: r[9], IndexError, "index 9 out of range"),
    ("negative key", lambda r: r[-6], IndexError, "index -6 out of range"),
    ("huge key", lambda r: r[2 ** 70], IndexError, f"index {2 ** 70} out of range"),
    ("name", lambda r: r["zz"], KeyError, "'Row has no field zz'"),
    ("float key", lambda r: r[1.5], TypeError, "only integers or strings supported"),
    ("step", lambda r: r[::2], TypeError, "row slices take a step of 1 only"),
    ("slice of the wrong length", lambda r: r.__setitem__(slice(0, 2), [1]), RuntimeError,
     "Cannot modify row length"),
    ("slice from a non-sequence", lambda r: r.__setitem__(slice(0, 2), 5), TypeError,
     "must assign a sequence"),
    ("deleting by key", lambda r: r.__delitem__("a"), RuntimeError, "cannot delete column"),
    ("deleting a slice", lambda r: r.__delitem__(slice(0, 1)), RuntimeError,
     "cannot delete column"),
    ("deleting an attribute", lambda r: delattr(r, "a"), RuntimeError, "cannot delete column"),
    ("not a column", lambda r: r.nothing, AttributeError, None),
]


@pytest.mark.parametrize("label, action, kind, text", ACCESS, ids=[a[0] for a in ACCESS])
def test_access_errors_carry_their_paths_texts(label, action, kind, text):
    ctypes.pythonapi.PySequence_GetItem.restype = ctypes.py_object
    ctypes.pythonapi.PySequence_GetItem.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    ctypes.pythonapi.PySequence_SetItem.argtypes = [ctypes.py_object, ctypes.c_ssize_t,
                                                    ctypes.py_object]
    r = db.Row(db.RowDescriptor(EXAMPLE), (1, True, 2, "x", 3))
    with pytest.raises(kind) as caught:
        action(r)
    if text is not None:
        assert str(caught.value) == text


def test_access_paths_reach_the_same_columns():
    r = db.Row(db.RowDescriptor(EXAMPLE), (1, True, 2, "x", 3))
    assert (r[0], r["a"], r.a, r[-5]) == (1, 1, 1, 1)
    assert r[1:4] == [True, 2, "x"] and r[3:] == ["x", 3] and r[-2:] == ["x", 3]
    r[1:3] = (False, 9)
    r["d"], r.e, r[-5] = "y", 4, 7
    assert list(r) == [7, False, 9, "y", 4] and len(r) == 5
    assert r.__keys__ == r.__columns__ == ["a", "b", "c", "d", "e"]
    assert r.__keys__ is not r.__keys__
    assert repr(r) == "<DBRow object [7, False, 9, 'y', 4]>"


def test_a_column_named_like_an_attribute_wins():
    r = db.Row(db.RowDescriptor((("__header__", T.DBTYPE_I4),)), (3,))
    assert r.__header__ == 3


def test_building_from_sequences():
    d = db.RowDescriptor(EXAMPLE)
    with pytest.raises(TypeError, match="^Sequence must be at most 5 elements$"):
        db.Row(d, (1, 2, 3, 4, 5, 6))
    with pytest.warns(UserWarning, match="^sequence is too short$"):
        short = db.Row(d, [1, True])
    assert list(short) == [1, True, None, None, None]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            db.Row(d, [1])
    with pytest.raises(TypeError, match="^expected a DBRowDescriptor or a DBRow$"):
        db.Row(5)
    copy = db.Row(short)
    assert copy == short and copy is not short and copy.__header__ is short.__header__


def test_rows_compare_by_value_and_hash_by_identity():
    d = db.RowDescriptor(EXAMPLE)
    a, b = db.Row(d, (1, True, 2, "x", 3)), db.Row(db.RowDescriptor(EXAMPLE), (1, True, 2, "x", 3))
    c = db.Row(d, (1, True, 2, "y", 3))
    assert a == b and not a != b and a != c and hash(a) != hash(b)
    assert (a < c) != (c < a) and not a < b and a <= b
    assert {a, b} == {a, b} and len({a, b}) == 2


def test_virtual_columns_read_and_write_through_their_functions():
    d = db.RowDescriptor(EXAMPLE)
    written = []
    d.virtual = [("twice", lambda r: r.a * 2, lambda r, v: written.append(v)), ("ro", len)]
    r = db.Row(d, (4, True, 2, "x", 3))
    assert (r.twice, r[5], r["ro"], len(r)) == (8, 8, 7, 7)
    r.twice = 10
    assert written == [10]
    with pytest.raises(AttributeError, match="^read only attribute$"):
        r.ro = 1
    # The sequence covers the stored columns only.
    assert list(db.Row(d, (1, False, 0, None, 0)))[:5] == [1, False, 0, None, 0]


@pytest.mark.parametrize("columns, text", [
    ((("v", 0),), "Internal error in VirtualGet; no mVirtualGetSet."),
    ((("v", 0), ("w", 0)), "Internal error in VirtualGet; GetSet list has funky size."),
])
def test_type_zero_columns_without_specification_fail_cleanly(columns, text):
    d = db.RowDescriptor(columns)
    if len(columns) == 2:
        d.virtual = [("x", len)]  # two constructor columns, one entry: never read past it
    r = db.Row(d)
    with pytest.raises(RuntimeError) as caught:
        r[len(columns) - 1]
    assert str(caught.value) == text
    with pytest.raises(RuntimeError, match="^Internal error in VirtualSet$"):
        r[len(columns) - 1] = 1


def test_unreadable_codes_raise_on_read_and_write():
    r = db.Row(db.RowDescriptor((("odd", 135), ("high", 0x103))))
    for name, code in (("odd", 135), ("high", 0x103)):
        with pytest.raises(RuntimeError, match=f"^Unexpected db column type encountered: {code}$"):
            r[name]
        with pytest.raises(RuntimeError, match=f"^Unexpected db column type encountered: {code}$"):
            r[name] = 1


def test_raw_data_round_trips_and_checks_its_shape():
    d = db.RowDescriptor(EXAMPLE)
    r = db.Row(d, (1, True, 2, "x", 3))
    data, cdata = r.__data__, r.__cdata__
    assert data[1:] == cdata[1:] == ("x",) and len(cdata[0]) < len(data[0]) == 14
    fresh = db.Row(d)
    fresh.__cdata__ = cdata
    assert fresh == r
    fresh = db.Row(d)
    fresh.__data__ = data
    assert fresh == r
    assert r.__header__ is d


# (property, value, exception, text)
RAW_REFUSALS = [
    ("__data__", (b"\0" * 13, "x"), ValueError, "incorrect blob size, must be 14 bytes"),
    ("__data__", (b"\0" * 14,), ValueError, "argument must be tuple of 2 elements"),
    ("__data__", [b"\0" * 14, "x"], ValueError, "argument must be tuple of 2 elements"),
    ("__data__", ("x" * 14, "x"), TypeError, "blob must be string"),
    ("__cdata__", ("", "x"), TypeError, "blob must be string"),
    ("__cdata__", (b"\x0f\x0f", "x"), RuntimeError, "Invalid RLE string"),
    ("__header__", 5, TypeError, "require a DBRowDescriptor instance"),
    ("__header__", db.RowDescriptor((("a", T.DBTYPE_I8),)), ValueError,
     "header.Size() doesn't match"),
]


@pytest.mark.parametrize("prop, value, kind, text", RAW_REFUSALS)
def test_raw_data_refusals_leave_the_row_as_it_was(prop, value, kind, text):
    r = db.Row(db.RowDescriptor(EXAMPLE), (1, True, 2, "x", 3))
    before = r.__data__
    with pytest.raises(kind) as caught:
        setattr(r, prop, value)
    assert str(caught.value) == text
    assert r.__data__ == before


def test_a_header_of_the_same_size_replaces_the_descriptor():
    r = db.Row(db.RowDescriptor(EXAMPLE), (1, True, 2, "x", 3))
    renamed = db.RowDescriptor(tuple((n.upper(), t) for n, t in EXAMPLE))
    r.__header__ = renamed
    assert r.A == 1 and r.__header__ is renamed


@pytest.mark.parametrize("columns, values, state_kind", [
    (EXAMPLE, (1, True, 2, "x", 3), tuple),
    ((("a", T.DBTYPE_I4), ("b", T.DBTYPE_BOOL)), (5, True), bytes),
    ((("s", T.DBTYPE_STR),), ("only",), tuple),  # its null flag makes a fixed part
    ((), (), None),
])
def test_pickling_round_trips(columns, values, state_kind):
    r = db.Row(db.RowDescriptor(columns), values)
    reduced = r.__reduce_ex__(2)
    assert reduced[0] is db.Row and reduced[1] == (r.__header__,)
    assert (len(reduced) == 2) == (state_kind is None)
    if state_kind:
        assert type(reduced[2]) is state_kind
    for protocol in (2, 5):
        back = pickle.loads(pickle.dumps(r, protocol))
        assert back == r and back.__header__ == r.__header__


# (state, exception, text)
STATES = [
    ((b"",), TypeError, "expected a tuple of size 2"),
    (("x", []), TypeError, "expected a tuple string and list"),
    ((b"", ()), TypeError, "expected a tuple string and list"),
    (5, TypeError, "expected tuple, list or string"),
    (b"\x0f\x0f\x0f", RuntimeError, "Invalid RLE string"),
]


@pytest.mark.parametrize("state, kind, text", STATES)
def test_setstate_refusals(state, kind, text):
    r = db.Row(db.RowDescriptor(EXAMPLE), (1, True, 2, "x", 3))
    with pytest.raises(kind) as caught:
        r.__setstate__(state)
    assert str(caught.value) == text


def test_setstate_takes_at_most_the_slots_and_ignores_coded_bytes_past_the_block():
    r = db.Row(db.RowDescriptor(EXAMPLE))
    r.__setstate__(["one", "two", "three"])
    assert r.d == "one"
    r.__setstate__(b"\x20" + bytes([9, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0]) + b"\xff" * 5)
    assert (r.c, r.a, r.d) == (9, 5, "one")
    r.__setstate__(b"\x05\x07")  # a literal of three cut after one byte: the rest is zeros
    assert r.__data__[0] == b"\x07" + bytes(13)


def test_rows_from_capsules_share_interned_values():
    d = db.RowDescriptor(EXAMPLE)
    intern = {}
    texts = ["".join(["sh", "ared"]) for _ in range(3)]
    assert texts[0] is not texts[1]
    rows = [db.Row(d, fx.RowCapsule(d, b"\x07", (t,)), intern) for t in texts]
    assert all(r.d is rows[0].d for r in rows) and intern == {"shared": "shared"}
    plain = db.Row(d, fx.RowCapsule(d, b"\x07\x00\x00\x00\x00\x00\x00\x00\x02", (None,)))
    assert (plain.c, plain.a, plain.d) == (7, 2, None)
    with pytest.raises(ValueError):
        db.Row(d, fx.DescriptorCapsule([("a", 3)]))  # a capsule of another name


def test_a_cycle_through_an_object_slot_is_collected():
    class Holder:
        pass

    d = db.RowDescriptor((("o", T.DBTYPE_STR),))
    h = Holder()
    r = db.Row(d, (h,))
    h.row = r
    gone = weakref.ref(h)
    del h, r
    gc.collect()
    assert gone() is None


def test_a_cycle_through_a_virtual_getter_is_collected():
    class Token:
        pass

    d = db.RowDescriptor((("a", T.DBTYPE_I4),))
    r, t = db.Row(d, (1,)), Token()
    d.virtual = [("me", lambda row, keep=(r, t): keep)]
    gone = weakref.ref(t)
    del d, r, t
    gc.collect()
    assert gone() is None
