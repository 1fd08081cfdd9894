"""The row filters of vell.pyos: XUtil_Filter's conditions read from the row images, and
XUtil_Index with its offers to yield."""
import pytest

import vell
import vell_testfixtures as fx
from vell import db

pyos = vell.pyos
T = db
COLUMNS = (("i4", T.DBTYPE_I4), ("ui4", T.DBTYPE_UI4), ("r8", T.DBTYPE_R8), ("flag", T.DBTYPE_BOOL),
           ("cy", T.DBTYPE_CY), ("name", T.DBTYPE_STR), ("i8", T.DBTYPE_I8), ("r4", T.DBTYPE_R4),
           ("i1", T.DBTYPE_I1))
D = db.RowDescriptor(COLUMNS)


def make(i4=0, ui4=0, r8=0.0, flag=False, cy=0.0, name="n", i8=0, r4=0.0, i1=0):
    return db.Row(D, (i4, ui4, r8, flag, cy, name, i8, r4, i1))


def filtered(rows, positions, values):
    return pyos.XUtil_Filter(set(rows), positions, values, set())


def test_conditions_select_by_value_as_int64():
    rows = [make(i4=1, ui4=-1), make(i4=1, ui4=5), make(i4=2, ui4=-1, r8=-2.9, cy=3.99, flag=True),
            make(i4=-3, i8=-(2 ** 63), r4=7.75, i1=-5), make(i4=9, r8=1e300),
            make(i4=9, r8=float("nan"))]
    a, b, c, d, huge, nan = rows
    cases = [
        ([0], [1], {a, b}),
        ([1], [4294967295], {a, c}),  # UI4 -1 as stored reads zero-extended
        ([1], [-1], set()),
        ([2], [-2], {c}),  # floats truncate toward zero
        ([4], [3], {c}),
        ([3], [1], {c}),
        ([6], [-(2 ** 63)], {d}),
        ([7, 8], [7, -5], {d}),
        ([0, 1], [1, 4294967295], {a}),
        ([0, 2], [9, 2 ** 63 - 1], {huge}),  # beyond int64 saturates
        ([0, 2], [9, 0], {nan}),
        ([None, 0], [5, None], set(rows)),  # pairs holding None are skipped
        ([], [], set(rows)),
    ]
    for positions, values, expected in cases:
        assert filtered(rows, positions, values) == expected, (positions, values)


def test_matching_rows_join_the_result_set_given():
    result = {"kept"}
    rows = {make(i4=1), make(i4=2)}
    assert pyos.XUtil_Filter(rows, [0], [1], result) is result
    assert len(result) == 2 and "kept" in result
    assert pyos.XUtil_Filter(set(), [0], [1, 2], result) is result  # empty: no checks at all


# (positions, values, exception, text)
FILTER_ERRORS = [
    ([0], [1, 2], RuntimeError, "XUtil_Filter: Length of index list value list don't match up"),
    ([0, 0, 0, 0, 0], [9, 9, 9, 9, 9], RuntimeError,
     "XUtil_Filter: Too many conditions to Filter on."),
    ([5], [1], RuntimeError,  # an object column is stored but not readable
     "XUtil_Filter: Unsupported data type or index out of range for DBRow"),
    ([9], [1], ValueError, "invalid column"),
    ([-1], [1], ValueError, "invalid column"),
    (["0"], [1], ValueError, "invalid column"),
    ([0], [2 ** 64], OverflowError, "XUtil_Filter: 64 bit value overflowed! "),
    ([0], [1.5], OverflowError, "XUtil_Filter: 64 bit value overflowed! "),
]


@pytest.mark.parametrize("positions, values, kind, text", FILTER_ERRORS)
def test_filter_refusals(positions, values, kind, text):
    with pytest.raises(kind) as caught:
        filtered([make(i4=1)], positions, values)
    assert str(caught.value) == text


def test_rows_that_are_not_rows_or_of_another_layout_are_refused():
    with pytest.raises(RuntimeError, match="^XUtil_Filter: Row in rowset must be of type DBRow$"):
        pyos.XUtil_Filter({1}, [0], [1], set())
    with pytest.raises(RuntimeError, match="^XUtil_Filter: Row in rowset must be of type DBRow$"):
        pyos.XUtil_Filter({make(), make(), "x", make()}, [], [], set())
    other = db.Row(db.RowDescriptor((("i4", T.DBTYPE_I8),)), (1,))
    with pytest.raises(RuntimeError, match="^XUtil_Filter: Row layout differs from the sample row's$"):
        pyos.XUtil_Filter({make(i4=1), other, make(i4=1)}, [0], [1], set())
    # Another descriptor of the same layout is read as the sample's.
    twin = db.Row(db.RowDescriptor(COLUMNS), (1, 0, 0.0, False, 0.0, "n", 0, 0.0, 0))
    assert len(filtered([make(i4=1), twin], [0], [1])) == 2
    with pytest.raises(TypeError):
        pyos.XUtil_Filter([make()], [0], [1], set())  # exact set and list types


def test_index_keeps_the_last_row_per_value_and_skips_other_elements():
    rows = [make(i4=i % 3, ui4=i) for i in range(9)] + ["not a row"]
    index = pyos.XUtil_Index(rows, "i4", {})
    assert sorted(index) == [0, 1, 2]
    assert [index[k].ui4 for k in (0, 1, 2)] == [6, 7, 8]
    nulls = pyos.XUtil_Index([make(i4=1), db.Row(D, (None,) * 9)], "i4", {})
    assert set(nulls) == {1, None}
    assert pyos.XUtil_Index([], "zz", {"a": 1}) == {"a": 1}


@pytest.mark.parametrize("rows, name, text", [
    (["x"], "i4", "XUtil_Index: Row in rowset must be of type DBRow"),
    ([make()], "nope", "XUtil_Index: Invalid column name 'nope'."),
])
def test_index_refusals(rows, name, text):
    with pytest.raises(RuntimeError) as caught:
        pyos.XUtil_Index(rows, name, {})
    assert str(caught.value) == text


def test_index_errors_of_reading_or_inserting_end_the_call():
    d = db.RowDescriptor((("o", T.DBTYPE_STR),))
    result = {}
    with pytest.raises(TypeError):
        pyos.XUtil_Index([db.Row(d, ("a",)), db.Row(d, ([],))], "o", result)
    assert list(result) == ["a"]


@pytest.mark.parametrize("count, can_block, ms, yields", [
    (60_000, True, 1000.0, 2),   # after rows 25,000 and 50,000
    (60_000, False, 1000.0, 0),  # a tasklet that cannot block never yields
    (60_000, True, 0.0, 0),      # within its time slice it goes on
    (24_999, True, 1000.0, 0),
])
def test_index_offers_to_yield_every_25000_rows_past_its_slice(count, can_block, ms, yields):
    rows = [make(i4=i) for i in range(count)]
    index, asked = fx.IndexWithFakeScheduling(rows, "i4", {}, can_block, ms)
    assert asked == yields and len(index) == count


@pytest.mark.parametrize("slice_ms, frames_needed", [(0, 3), (10 ** 9, 1)])
def test_index_in_a_tasklet_yields_for_real_past_its_slice(slice_ms, frames_needed):
    import stackless

    rows = [make(i4=i) for i in range(60_000)]
    done = {}

    def body():
        done["index"] = pyos.XUtil_Index(rows, "i4", {})

    saved = (pyos.beNiceSlice, vell.os.sleeptime)
    pyos.beNiceSlice, vell.os.sleeptime = slice_ms, 5
    try:
        stackless.tasklet(body)()
        frames = 0
        while "index" not in done and frames < 50:
            vell.os.Pump()
            frames += 1
    finally:
        pyos.beNiceSlice, vell.os.sleeptime = saved
    assert len(done["index"]) == 60_000
    assert frames == frames_needed  # each yield gives the rest of the frame back
