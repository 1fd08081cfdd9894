"""Rows in marshal streams, both ways against the independent codec, and the zero run-length
code of the fixed part against the independent coder."""
import random

import pytest

import vell
from vell import db

import marshal_codec as codec
from dbrow_model import Layout, rle_decode, rle_encode

m = vell.marshal
T = db
EXAMPLE = (("a", T.DBTYPE_I4), ("b", T.DBTYPE_BOOL), ("c", T.DBTYPE_I8), ("d", T.DBTYPE_STR),
           ("e", T.DBTYPE_UI1), ("w", T.DBTYPE_WSTR))


def test_a_saved_row_reads_back_with_the_independent_decoder():
    d = db.RowDescriptor(EXAMPLE)
    r = db.Row(d, (1, True, 2 ** 40, "text", 44, None))
    parts = codec.decode(bytes(m.Save(r)))
    assert isinstance(parts, codec.RowParts)
    assert parts.descriptor == d
    model = Layout(EXAMPLE)
    fixed = model.fixed_part(dict(a=1, b=True, c=2 ** 40, e=44), nulls={"w"})
    assert parts.code == rle_encode(fixed)
    assert rle_decode(parts.code, model.fixed_size) == fixed
    assert parts.slots == ["text", None]


def test_the_independent_encoders_row_loads_as_a_row():
    d = db.RowDescriptor(EXAMPLE)
    model = Layout(EXAMPLE)
    fixed = model.fixed_part(dict(a=-5, b=False, c=7, e=9))
    stream = codec.encode([codec.RowParts(d, rle_encode(fixed), [b"raw", "wide"])] * 2)
    rows = m.Load(stream)
    assert [list(r) for r in rows] == [[-5, False, 7, b"raw", 9, "wide"]] * 2
    assert rows[0].__header__ == d and rows[0] is not rows[1]


def test_rows_sharing_a_descriptor_write_it_once():
    d = db.RowDescriptor(EXAMPLE)
    rows = [db.Row(d, (i, False, i, "x", 1, "y")) for i in range(50)]
    stream = m.Save(rows)
    assert bytes(stream).count(b"vell.DBRowDescriptor") == 1
    back = m.Load(stream)
    assert back == rows and all(r.__header__ is back[0].__header__ for r in back)


def test_rows_of_every_shape_round_trip():
    for columns in (EXAMPLE, (), (("s", T.DBTYPE_STR),), (("i", T.DBTYPE_I8),) * 40):
        d = db.RowDescriptor(tuple((f"{n}{i}", t) for i, (n, t) in enumerate(columns)))
        r = db.Row(d)
        for i in range(len(columns)):
            r[i] = None if i % 3 == 0 else (str(i) if columns[i][1] > 127 else i)
        assert m.Load(m.Save(r)) == r


V1 = b"}\x01"


def descriptor_stream(columns):
    """The descriptor part of a row body, as the module writes it."""
    return bytes(m.Save(db.RowDescriptor(columns), version=1))[2:]


# (label, body after the row tag, text)
HOSTILE_ROWS = [
    ("header is not a descriptor", b"\x01\x00", "row in stream has a header that is not a "
                                                "DBRowDescriptor"),
    ("code longer than the stream", descriptor_stream(EXAMPLE) + b"\x09\x00",
     "Can't read 9 elements of 1 bytes, only have 1 bytes left"),
    ("huge code length", descriptor_stream(EXAMPLE) + b"\xff\xff\xff\xff\x7f",
     "Can't read 2147483647 elements of 1 bytes, only have 0 bytes left"),
    ("negative code length", descriptor_stream(EXAMPLE) + b"\xff\xff\xff\xff\xff",
     "Can't read -1 elements"),
    ("zero run past the fixed part", descriptor_stream(EXAMPLE) + b"\x02\xff\xff",
     "Invalid RLE string"),
    ("slots missing", descriptor_stream(EXAMPLE) + b"\x00",
     "Can't read 1 elements of 1 bytes, only have 0 bytes left"),
]


@pytest.mark.parametrize("label, body, text", HOSTILE_ROWS, ids=[h[0] for h in HOSTILE_ROWS])
def test_hostile_row_bodies_fail_cleanly(label, body, text, dump_file):
    with pytest.raises(RuntimeError) as caught:
        m.Load(V1 + b"\x2a" + body)
    inner_type, inner, *_ = caught.value.args
    assert inner_type is RuntimeError and str(inner) == text
    assert dump_file.exists()


def test_the_module_coder_matches_the_independent_one_on_random_blocks():
    rng = random.Random(140)
    columns = tuple((f"c{i}", T.DBTYPE_I8) for i in range(12))
    d = db.RowDescriptor(columns)
    size = d.Size()[0]
    r = db.Row(d)
    for _ in range(400):
        block = bytearray(size)
        at = 0
        while at < size:  # runs of zeros and of other bytes, of random lengths
            n = rng.randint(1, 20)
            if rng.random() < 0.5:
                block[at:at + n] = bytes(rng.randint(1, 255) for _ in range(min(n, size - at)))
            at += n
        r.__data__ = (bytes(block),)
        code = r.__cdata__[0]
        assert code == rle_encode(bytes(block))
        fresh = db.Row(d)
        fresh.__cdata__ = (rle_encode(bytes(block)),)
        assert fresh.__data__[0] == bytes(block)


def test_the_worked_code_vectors_through_a_row():
    d = db.RowDescriptor((("a", T.DBTYPE_I4),) * 1)
    r = db.Row(d)
    # Four bytes of value, then one of null flags: 01 00 00 02 | 00.
    r.__data__ = (b"\x01\x00\x00\x02\x00",)
    assert r.__cdata__ == (b"\x97\x01\x87\x02",)
    r.__data__ = (b"\x00" * 5,)
    assert r.__cdata__ == (b"",)
    assert rle_encode(b"\x01\x00\x00\x02") == b"\x97\x01\x07\x02"
    assert rle_encode(b"\x05\x00") == b"\x87\x05"
