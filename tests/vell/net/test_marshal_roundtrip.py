"""Both ways: the independent decoder reads the module's streams (sharing compared by
identity), and the module reads streams built by hand for every tag, the read-only ones too."""
import pickle
import struct

import pytest
from conftest import fresh
from marshal_codec import ROWS, T, decode, encode, length

import vell

m = vell.marshal


class Point:
    def __init__(self, x=0):
        self.x = x

    def __eq__(self, other):
        return type(other) is Point and other.x == self.x


class Slotted:
    __slots__ = ("a",)


class Bag(dict):
    pass


class Stack(list):
    pass


def graph():
    s = fresh(b"shared")
    inner = [s, 1]
    d = {"inner": inner}
    return [s, inner, d, d, tuple([inner, s]), {fresh(b"k"): 2.5, 3: "\u20ac" * 3}]


@pytest.mark.parametrize("version", [0, 1])
@pytest.mark.parametrize("checksum", [0, 1])
def test_the_decoder_reads_our_streams_with_their_sharing(version, checksum):
    value = graph()
    back = decode(m.Save(value, version=version, useChecksum=checksum))
    assert back == value
    assert back[0] is back[1][0] is back[4][1]
    assert back[2] is back[3]
    assert back[1] is back[2]["inner"] is back[4][0]


@pytest.mark.parametrize("version", [0, 1])
def test_our_reader_keeps_sharing_and_cycles(version):
    value = graph()
    loop = [1]
    loop.append(loop)
    value.append(loop)
    back = m.Load(m.Save(value, version=version))
    assert back[:-1] == value[:-1]
    assert back[0] is back[1][0] and back[2] is back[3]
    assert back[-1][1] is back[-1]


def stream(payload, version=1):
    return (b"}\x01" if version else b"~\0\0\0\0") + payload


def s(data):
    return bytes([T["STRING"]]) + length(len(data)) + data


def name(text):
    return bytes([T["GLOBAL"]]) + length(len(text)) + text.encode()


PICKLED = pickle.dumps([1, "x"], 2)

# Hand-built payloads for every tag the reader knows, and what each reads as.
TAGS = [
    ("NONE", bytes([1]), None),
    ("INT64", bytes([3]) + struct.pack("<q", -2**40), -2**40),
    ("INT32", bytes([4]) + struct.pack("<i", -70000), -70000),
    ("INT16", bytes([5]) + struct.pack("<h", -300), -300),
    ("INT8", bytes([6, 0xFE]), -2),
    ("MINUS_ONE", bytes([7]), -1),
    ("ZERO", bytes([8]), 0),
    ("ONE", bytes([9]), 1),
    ("FLOAT", bytes([10]) + struct.pack("<d", 2.5), 2.5),
    ("FLOAT_ZERO", bytes([11]), 0.0),
    ("STRING_ALT", bytes([13, 2]) + b"ab", b"ab"),
    ("STRING_EMPTY", bytes([14]), b""),
    ("STRING_CHAR", bytes([15]) + b"z", b"z"),
    ("STRING_SHORT", bytes([16, 3]) + b"abc", b"abc"),
    ("STRING_TABLE", bytes([17, 195]), ROWS[194]),
    ("UNICODE_UTF16", bytes([18, 3]) + "\U0001f600x".encode("utf-16-le"), "\U0001f600x"),
    ("UNICODE_UTF16 lone surrogate", bytes([18, 1, 0x00, 0xD8]), "\ud800"),
    ("STRING", s(b"hello"), b"hello"),
    ("TUPLE", bytes([20, 3, 9, 8, 7]), (1, 0, -1)),
    ("LIST", bytes([21, 2, 9, 8]), [1, 0]),
    ("DICT", bytes([22, 1, 9, 8]), {0: 1}),
    ("TRUE", bytes([31]), True),
    ("FALSE", bytes([32]), False),
    ("PICKLE", bytes([33]) + PICKLED, [1, "x"]),
    ("PICKLE_FRESH", bytes([26, len(PICKLED)]) + PICKLED, [1, "x"]),
    ("TUPLE_EMPTY", bytes([36]), ()),
    ("TUPLE_1", bytes([37, 9]), (1,)),
    ("LIST_EMPTY", bytes([38]), []),
    ("LIST_1", bytes([39, 9]), [1]),
    ("UNICODE_EMPTY", bytes([40]), ""),
    ("UNICODE_CHAR", bytes([41, 0xAC, 0x20]), "\u20ac"),
    ("TUPLE_2", bytes([44, 9, 8]), (1, 0)),
    ("UNICODE_UTF8", bytes([46, 2]) + "\u00e9".encode(), "\u00e9"),
    ("LONG", bytes([47, 2, 0x00, 0xFF]), -256),
    ("LONG zero", bytes([47, 0]), 0),
    ("tag with bit 7", bytes([0x81]), None),
    ("CHECKSUM skipped", bytes([28, 0, 0, 0, 0, 9]), 1),
]


@pytest.mark.parametrize("label,payload,want", TAGS, ids=[t[0] for t in TAGS])
def test_we_read_every_tag(label, payload, want):
    got = m.Load(stream(payload), skipCrcCheck=1)
    assert got == want and type(got) is type(want)


def test_we_read_names_instances_reductions_and_streams(marshal_state):
    marshal_state.globalsWhitelist = {Point: 1, Bag: 1, Stack: 1, Slotted: 1}
    module = __name__
    instance = bytes([23]) + s(f"{module}.Point".encode()) + bytes([22, 1, 6, 5, 41, ord("x"), 0])
    got = m.Load(stream(instance))
    assert type(got) is Point and got.x == 5
    assert m.Load(stream(name(f"{module}.Point"))) is Point
    bag = m.Load(m.Save(Bag(a=1)))
    assert type(bag) is Bag and bag == {"a": 1}
    stack = Stack([1, 2])
    stack.tag = "t"
    back = m.Load(m.Save(stack))
    assert type(back) is Stack and back == [1, 2] and back.tag == "t"
    slotted = Slotted()
    slotted.a = 3
    assert m.Load(m.Save(slotted)).a == 3
    inner = m.Save(b"xy")
    nested = m.Load(stream(bytes([43]) + length(len(inner)) + bytes(inner)))
    assert type(nested) is vell.MarshalStream and bytes(nested) == bytes(inner)


class Boxed:
    """Refuses the reduce protocol, so only the pickle fallback can write it; pickle finds its
    reducer in copyreg's table."""

    def __init__(self, items):
        self.items = items

    def __reduce_ex__(self, protocol):
        raise TypeError("pickle it")

    __reduce__ = __reduce_ex__


def make_boxed(items):
    return Boxed(items)


def test_pickled_values_of_one_stream_share_one_memo(marshal_state):
    import copyreg

    copyreg.pickle(Boxed, lambda box: (make_boxed, (box.items,)))
    try:
        marshal_state.globalsWhitelist = {make_boxed: 1}
        items = ["memo"]
        back = m.Load(m.Save([Boxed(items), Boxed(items)]))
        assert back[0].items == ["memo"] and back[0].items is back[1].items
    finally:
        del copyreg.dispatch_table[Boxed]
    # Two pickles of one pickler in one stream: the second refers to the first's memo.
    chunks = []

    class Sink:
        def write(self, data):
            chunks.append(bytes(data))

    pickler = pickle.Pickler(Sink(), 2)
    value = ["memo"]
    pickler.dump(value)
    pickler.dump(value)
    got = m.Load(stream(bytes([44, 33]) + chunks[0] + bytes([33]) + chunks[1]))
    assert got[0] == ["memo"] and got[0] is got[1]


@pytest.mark.parametrize("version", [0, 1])
def test_flagged_callbacks_keep_the_numbering(version):
    class Token:
        pass

    token = Token()
    seen = []

    def on_save(o):
        return ("token", 7) if type(o) is Token else None

    def on_load(v):
        seen.append(v)
        return ["rebuilt", v]

    value = [token, token, fresh(b"after"), fresh(b"after")]
    data = m.Save(value, callback=on_save, version=version)
    back = m.Load(data, callback=on_load)
    assert back[0] is back[1] and back[0] == ["rebuilt", ("token", 7)]
    assert back[2] == b"after" and len(seen) == 1
    with pytest.raises(RuntimeError) as caught:
        m.Load(data)
    assert caught.value.args[1].args == (
        "Unmarshal stream contains custom data but I have no callback method",)


def test_offsets_read_concatenated_version_1_streams():
    parts = [m.Save(x, version=1) for x in (1, [fresh(b"ab")], "c")]
    data = b"".join(bytes(p) for p in parts)
    offset, values = 0, []
    while offset < len(data):
        value, offset = m.Load(data, offset=offset)
        values.append(value)
    assert values == [1, [b"ab"], "c"] and offset == len(data)
    with pytest.raises(ValueError, match=f"invalid offset {len(data) + 1}"):
        m.Load(data, offset=len(data) + 1)


def test_string_table_argument_replaces_the_rows_for_one_load():
    data = stream(bytes([21, 2, 17, 1, 17, 2]))
    assert m.Load(data, stringTable=["one", b"two"]) == ["one", b"two"]
    assert m.Load(data) == [ROWS[0], ROWS[1]]
    with pytest.raises(RuntimeError) as caught:
        m.Load(stream(bytes([17, 0])))
    assert caught.value.args[1].args == ("Invalid string table index 0",)


def test_checksums_are_checked_in_both_versions():
    for version in (0, 1):
        data = bytearray(m.Save([fresh(b"abc")], useChecksum=1, version=version))
        assert m.Load(bytes(data)) == [b"abc"] and m.packetHadCrc == 1
        data[-2] ^= 0xFF
        if version:
            with pytest.raises(ValueError, match="^Bad CRC$"):
                m.Load(bytes(data))
        else:
            with pytest.raises(RuntimeError) as caught:
                m.Load(bytes(data))
            assert isinstance(caught.value.args[1], ValueError)
        assert len(m.Load(bytes(data), skipCrcCheck=1)[0]) == 3


def test_short_strings_come_back_shared():
    value = [fresh(b"k" * 30), fresh(b"k" * 30), fresh(b"l" * 31), fresh(b"l" * 31)]
    back = m.Load(m.Save(value))
    assert back[0] is back[1] and back[2] is not back[3]


def test_the_encoder_and_the_writer_agree_on_a_round_trip():
    value = {fresh(b"id"): [1, 2**40 + int("1"), "\u00e9t\u00e9", (None, True)]}
    assert m.Load(encode(value, eligible=[value])) == value
