"""The Python surface: argument errors, the stream type, the statistics and the counters."""
import gc
import pickle
import subprocess
import sys

import pytest
from conftest import fresh

import vell

m = vell.marshal


@pytest.mark.parametrize("call,kind,text", [
    (lambda: m.Save(1, version=2), ValueError, "invalid version"),
    (lambda: m.Save(1, stringMap=[]), TypeError, "stringMap must be a dict"),
    (lambda: m.Save(1, callback=1), TypeError, "callback argument must be callable"),
    (lambda: m.Save(), TypeError, "Save() missing required argument 'object' (pos 1)"),
    (lambda: m.Save(1, nope=1), TypeError, "'nope' is an invalid keyword argument for Save()"),
    (lambda: m.Save(1, None, 0, 0, None, 6), TypeError, "Save() takes at most 5 arguments (6 given)"),
    (lambda: m.Load("text"), TypeError, "argument must be a string or buffer"),
    (lambda: m.Load(5), TypeError, "argument must be a string or buffer"),
    (lambda: m.Load(b"}\x01\x01", stringTable=()), TypeError, "stringTable must be a list"),
    (lambda: m.Load(b"}\x01\x01", callback=3), TypeError, "callback argument must be callable"),
    (lambda: m.Load(b"ab", offset=3), ValueError, "invalid offset 3"),
    (lambda: vell.MarshalStream(), TypeError, None),
    (lambda: type(m)(), TypeError, None),
])
def test_argument_errors(call, kind, text):
    with pytest.raises(kind) as caught:
        call()
    if text:
        assert str(caught.value) == text


def test_the_marshal_type_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (type(m),), {})


def test_a_stream_of_four_bytes():
    s = vell.MarshalStream(b"abcd")
    assert (s[3], s[0:2], s[2:100], len(s), s.Len()) == (b"d", b"ab", b"cd", 4, 4)
    for index in (lambda: s[4], lambda: s[4:], lambda: s[-1]):
        with pytest.raises(IndexError, match="index out of range"):
            index()
    assert bytes(s) == s.Str() == b"abcd" and memoryview(s).readonly
    assert str(s) == repr(s) == "<MarshalStream b'abcd'>"
    with pytest.raises(OSError, match="finalized buffer is read only"):
        s.write(b"x")
    copy = pickle.loads(pickle.dumps(s, 2))
    assert type(copy) is vell.MarshalStream and bytes(copy) == b"abcd"


def test_load_takes_any_buffer():
    data = m.Save([fresh(b"ab")])
    for buffer in (data, bytes(data), bytearray(data), memoryview(bytes(data)), vell.MarshalStream(bytes(data))):
        assert m.Load(buffer) == [b"ab"]


def test_type_stats_count_tags_saved_and_loaded():
    m.ResetTypeStats()
    m.Load(m.Save(5))
    loaded, saved = m.GetTypeStats()
    assert len(loaded) == len(saved) == 64
    assert saved[6] == 1 and sum(saved) == 1 and loaded[6] == 1 and sum(loaded) == 1
    m.Save(5, useChecksum=1)
    assert m.GetTypeStats()[1][28] == 1
    m.ResetTypeStats()
    assert m.GetTypeStats() == ([0] * 64, [0] * 64)


def test_stream_counters_follow_live_streams():
    gc.collect()
    count, held = m.GetNWriteStreams(), m.GetWriteStreamMem()
    streams = [m.Save(list(range(100))) for _ in range(3)]
    assert m.GetNWriteStreams() == count + 3 and m.GetWriteStreamMem() > held
    del streams
    assert (m.GetNWriteStreams(), m.GetWriteStreamMem()) == (count, held)


def test_stat_strings_counts_byte_strings_saved():
    m.statStrings = {}
    m.Save([fresh(b"ab"), fresh(b"ab"), fresh(b"\0z"), fresh(b"itemID")])
    assert m.statStrings == {b"ab": 2, b"itemID": 1}


def test_members():
    assert len(m.stringTableRev) == 195 and len(set(m.stringTableRev)) == 195
    assert all(m.stringTable[row] == k + 1 for k, row in enumerate(m.stringTableRev))
    assert all(2 <= len(row) <= 65 for row in m.stringTableRev)
    for name in ("stringTable", "stringTableRev", "packetHadCrc", "overhead"):
        with pytest.raises(AttributeError):
            setattr(m, name, 1)
    assert m.statStrings is None and m.statGlobals is None and m.collectWhitelist == 0


def test_overhead_is_nan_before_anything_is_saved():
    code = "import math, vell; print(math.isnan(vell.marshal.overhead))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
    q = fresh(b"qz")
    m.Save([q, q])
    assert 0 < m.overhead < 1


def test_writer_depth_is_1000():
    def nest(levels):
        value = None
        for _ in range(levels - 1):
            value = [value]
        return value

    back, depth = m.Load(m.Save(nest(1000))), 1
    while back is not None:
        (back,) = back
        depth += 1
    assert depth == 1000
    with pytest.raises(RuntimeError, match="^Maximum recursion depth of 1000 reached$"):
        m.Save(nest(1001))


def test_a_dict_changed_while_saving_raises():
    class Mutator:
        def __init__(self, target):
            self.target = target

        def __reduce_ex__(self, protocol):
            self.target.clear()
            self.target["new"] = 1
            return (dict, ())

    m.globalsWhitelist = {dict: 1}
    d = {}
    d["a"] = Mutator(d)
    d["b"] = 2
    with pytest.raises(RuntimeError, match="dictionary changed during save"):
        m.Save(d)


def test_a_list_changed_while_saving_raises():
    class Shrinker:
        def __init__(self, target):
            self.target = target

        def __reduce_ex__(self, protocol):
            del self.target[:]
            return (list, ())

    m.globalsWhitelist = {list: 1}
    items = []
    items += [Shrinker(items), 1, 2]
    with pytest.raises(RuntimeError, match="list changed size during save"):
        m.Save(items)
