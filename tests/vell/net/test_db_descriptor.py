"""Row descriptors: the layout of typed columns, items, repr, lookups, virtual columns and
pickling, checked against the independent layout model."""
import pickle
import struct

import pytest

import vell
import vell_testfixtures as fx
from vell import db

from dbrow_model import Layout

I4, BOOL, I8, STR, UI1 = db.DBTYPE_I4, db.DBTYPE_BOOL, db.DBTYPE_I8, db.DBTYPE_STR, db.DBTYPE_UI1
EXAMPLE = (("a", I4), ("b", BOOL), ("c", I8), ("d", STR), ("e", UI1))

EVERY_TYPE = [
    ("i1", db.DBTYPE_I1), ("ui1", db.DBTYPE_UI1), ("bool", db.DBTYPE_BOOL),
    ("i2", db.DBTYPE_I2), ("ui2", db.DBTYPE_UI2), ("i4", db.DBTYPE_I4), ("ui4", db.DBTYPE_UI4),
    ("r4", db.DBTYPE_R4), ("i8", db.DBTYPE_I8), ("ft", db.DBTYPE_FILETIME),
    ("ui8", db.DBTYPE_UI8), ("r8", db.DBTYPE_R8), ("cy", db.DBTYPE_CY), ("s", db.DBTYPE_STR),
    ("w", db.DBTYPE_WSTR), ("b", db.DBTYPE_BYTES), ("bool2", db.DBTYPE_BOOL),
]


def test_module_exports_the_types_and_the_sixteen_codes():
    assert db.RowDescriptor is vell.DBRowDescriptor and db.Row is vell.DBRow
    codes = {name: getattr(db, name) for name in dir(db) if name.startswith("DBTYPE_")}
    assert codes == dict(DBTYPE_I1=16, DBTYPE_UI1=17, DBTYPE_BOOL=11, DBTYPE_I2=2, DBTYPE_UI2=18,
                         DBTYPE_I4=3, DBTYPE_UI4=19, DBTYPE_R4=4, DBTYPE_I8=20,
                         DBTYPE_FILETIME=64, DBTYPE_UI8=21, DBTYPE_R8=5, DBTYPE_CY=6,
                         DBTYPE_STR=129, DBTYPE_WSTR=130, DBTYPE_BYTES=128)


def test_the_worked_example_lays_out_by_width_then_bits_then_null_flags():
    d = db.RowDescriptor(EXAMPLE)
    assert d.Size() == (14, 1)
    assert repr(d) == ("<DBRowDescriptor object [('a', 3, 4), ('b', 11, -1), ('c', 20, 8), "
                       "('d', 129, 4), ('e', 17, 1)] 24>")
    r = db.Row(d)
    r.c, r.a, r.e, r.b = 0x0102030405060708, -2, 7, True
    fixed = r.__data__[0]
    assert struct.unpack_from("<q", fixed, 0)[0] == 0x0102030405060708
    assert struct.unpack_from("<i", fixed, 8)[0] == -2
    assert fixed[12] == 7
    assert fixed[13] == 0x01  # b at bit 104; the null flags 105-109 are clear
    r.a = None
    assert r.__data__[0][13] == 0x03  # a's flag is bit 105
    r.e = None
    assert r.__data__[0][13] == 0x23  # e's flag is bit 109


# A value for each writable fixed type, from the column's position.
SAMPLE = {
    db.DBTYPE_I1: lambda i: -i - 1, db.DBTYPE_UI1: lambda i: i + 1, db.DBTYPE_BOOL: lambda i: True,
    db.DBTYPE_I2: lambda i: -300 - i, db.DBTYPE_UI2: lambda i: 60000 + i,
    db.DBTYPE_I4: lambda i: -70000 - i, db.DBTYPE_UI4: lambda i: 70000 + i,
    db.DBTYPE_R4: lambda i: 1.5 + i, db.DBTYPE_R8: lambda i: -2.25 - i,
    db.DBTYPE_I8: lambda i: -(1 << 40) - i, db.DBTYPE_UI8: lambda i: (1 << 63) + i,
    db.DBTYPE_FILETIME: lambda i: (1 << 62) + i, db.DBTYPE_CY: lambda i: 3 + i,
}


@pytest.mark.parametrize("columns", [
    EXAMPLE,
    (("s", STR), ("w", db.DBTYPE_WSTR), ("b", db.DBTYPE_BYTES)),
    (),
    tuple(EVERY_TYPE),
    tuple((f"f{i}", BOOL) for i in range(9)),
    (("x", 0x103), ("y", UI1)),  # a code above 255 takes the class of its low byte
    (("odd", 135), ("i2", db.DBTYPE_I2)),
], ids=["example", "objects only", "none", "every type", "nine bits", "code above 255",
        "code 135"])
def test_layout_matches_the_model(columns):
    d = db.RowDescriptor(columns)
    model = Layout(columns)
    assert d.Size() == (model.fixed_size, model.object_count)
    assert repr(d).endswith(f" {model.row_size}>")
    assert len(d) == len(columns) and d.Keys() == [name for name, _ in columns]
    # Every byte of the fixed part, with values in every readable fixed column and half of
    # the columns null.
    values, nulls = {}, set()
    r = db.Row(d)
    for i, (name, code) in enumerate(columns):
        if code not in SAMPLE:
            continue
        setattr(r, name, SAMPLE[code](i))
        values[name] = SAMPLE[code](i) * (10000 if code == db.DBTYPE_CY else 1)
        if i % 2:
            setattr(r, name, None)
            nulls.add(name)
    data = r.__data__
    if model.fixed_size:
        assert data[0] == model.fixed_part(values, nulls)
    assert len(data) == (1 if model.fixed_size else 0) + model.object_count


def test_only_object_columns_have_their_slots_after_the_null_flags():
    d = db.RowDescriptor(tuple((f"s{i}", STR) for i in range(9)))
    assert d.Size() == (2, 9)
    assert repr(d).endswith(" 80>")  # slots from byte 8 (2 rounded up to 8), 8 bytes each


def test_no_columns_has_row_size_zero():
    d = db.RowDescriptor(())
    assert d.Size() == (0, 0) and len(d) == 0 and repr(d) == "<DBRowDescriptor object [] 0>"


@pytest.mark.parametrize("columns_arg, kind, text", [
    ([("a", I4)], TypeError, "expected a tuple of tuples of name and type"),
    ("abc", TypeError, "expected a tuple of tuples of name and type"),
    (("a",), TypeError, "expected a tuple of tuples of name and type"),
    ((("a", 1),), TypeError, "DBRowDescriptor doesn't support data type 1"),
    ((("a", 0x107),), TypeError, "DBRowDescriptor doesn't support data type 263"),
    ((("a", -1),), TypeError, "DBRowDescriptor doesn't support data type -1"),
    ((("a", 70000),), TypeError, "DBRowDescriptor doesn't support data type 70000"),
    ((("a", "x"),), TypeError, None),
    ((("a",),), TypeError, None),
])
def test_constructor_refusals(columns_arg, kind, text):
    with pytest.raises(kind) as caught:
        db.RowDescriptor(columns_arg)
    if text is not None:
        assert str(caught.value) == text


def test_extra_items_of_a_column_are_ignored():
    assert db.RowDescriptor((("a", I4, "ignored"),)).Keys() == ["a"]


@pytest.mark.parametrize("call, kind, text", [
    (lambda d: d.Index(3), TypeError, "string key required"),
    (lambda d: d.Index("zz"), KeyError, "'key zz not found'"),
    (lambda d: d[5], IndexError, "index 5 out of range"),
    (lambda d: d.CompareDB(1), TypeError, "expected Capsule"),
    (lambda d: setattr(d, "virtual", (1, 2)), TypeError, "list required"),
])
def test_descriptor_errors(call, kind, text):
    d = db.RowDescriptor(EXAMPLE)
    with pytest.raises(kind) as caught:
        call(d)
    assert str(caught.value) == text


def test_items_index_and_names():
    d = db.RowDescriptor(EXAMPLE)
    assert [d[i] for i in range(len(d))] == [("a", 3, 4), ("b", 11, -1), ("c", 20, 8),
                                             ("d", 129, 4), ("e", 17, 1)]
    assert d[-1] == ("e", 17, 1)
    assert d.Index("c") == 2
    assert d[0][0] is d.Keys()[0]  # interned


def test_comparison_by_columns_and_hash_by_identity():
    a, b = db.RowDescriptor(EXAMPLE), db.RowDescriptor(EXAMPLE)
    other = db.RowDescriptor((("a", I4),))
    assert a == b and not a != b and a != other
    assert hash(a) != hash(b) and hash(a) == hash(a)
    assert (a < other) != (other < a) and not a < b


def test_compare_db_checks_types_by_position_only():
    d = db.RowDescriptor(EXAMPLE)
    d.virtual = [("v", len)]
    same_types = fx.DescriptorCapsule([("x", I4), ("y", BOOL), ("z", I8), ("w", STR), ("q", UI1)])
    assert d.CompareDB(same_types) is True
    assert d.CompareDB(fx.DescriptorCapsule([("a", I4)])) is False
    assert d.CompareDB(fx.DescriptorCapsule([("a", I4), ("b", I4), ("c", I8), ("d", STR),
                                             ("e", UI1)])) is False


def test_a_descriptor_from_a_native_column_list():
    d = db.RowDescriptor(fx.DescriptorCapsule(list(EXAMPLE)))
    assert d == db.RowDescriptor(EXAMPLE)


@pytest.mark.parametrize("columns", [[["a", I4]], ["a"], [("a",)], [(I4, "a")]])
def test_the_native_column_fixture_refuses_columns_that_are_not_name_type_pairs(columns):
    with pytest.raises(TypeError):
        fx.DescriptorCapsule(columns)


def test_virtual_columns_come_last_and_a_bad_element_keeps_the_old_ones():
    d = db.RowDescriptor(EXAMPLE)
    getter = lambda row: row.a * 2
    d.virtual = [("twice", getter)]
    assert d.Keys()[-1] == "twice" and d[5] == ("twice", 0, 0) and d.Size() == (14, 1)
    before = (repr(d), d.virtual)
    with pytest.raises(TypeError, match="^expected list of tuples of size two$"):
        d.virtual = [("new", getter), ("bad",)]
    assert (repr(d), d.virtual) == before
    d.virtual = []
    assert d.Keys() == ["a", "b", "c", "d", "e"] and d.virtual == []


def twice(row):
    return row.a * 2


def test_pickling_keeps_stored_columns_and_the_specification_as_state():
    d = db.RowDescriptor(EXAMPLE)
    d.virtual = [("twice", twice)]
    reduced = d.__reduce_ex__(2)
    assert reduced[0] is db.RowDescriptor
    assert reduced[1] == (tuple(EXAMPLE),)
    assert reduced[2] == [("twice", twice)]
    back = pickle.loads(pickle.dumps(d))
    assert back == d and back.virtual == d.virtual
    assert db.RowDescriptor((("a", I4),)).__reduce_ex__(2) == (db.RowDescriptor, ((("a", I4),),))


def test_subclasses_construct_and_pickle():
    class Named(db.RowDescriptor):
        def __init__(self, columns_arg, label="rows"):
            self.label = label

    d = Named(EXAMPLE, "items")
    assert isinstance(d, db.RowDescriptor) and d.Size() == (14, 1) and d.label == "items"
    assert d.__reduce_ex__(2)[0] is Named


def test_a_second_init_never_lays_the_columns_out_anew():
    d = db.RowDescriptor(EXAMPLE)
    row = db.Row(d, (1, True, 2, "x", 3))
    d.__init__(tuple((f"x{i}", I8) for i in range(20)))
    assert d.Size() == (14, 1) and list(row) == [1, True, 2, "x", 3]


def test_capsules_of_another_name_raise_the_capsules_own_error():
    d = db.RowDescriptor(EXAMPLE)
    image = fx.RowCapsule(d, b"", (None,))
    with pytest.raises(ValueError):
        db.RowDescriptor(image)
    with pytest.raises(ValueError):
        d.CompareDB(image)
