"""vell.motherLode as scripts see it: listings, lookups, weak lookups, the budget, the texts."""
import subprocess
import sys

import pytest

import vell

M = vell.motherLode


def stream(size):
    """A cacheable object of a known size, held only by the caller."""
    s = vell.MemStream()
    s.Write(b"x" * size)
    return s


@pytest.fixture(autouse=True)
def empty_registry():
    budget = M.maxMemUsage
    M.clear()
    yield
    M.clear()
    M.maxMemUsage = budget


def test_the_singleton_is_unpublished_and_its_type_gives_it_back():
    assert "MotherLode" not in dir(vell)
    assert type(M)() == M
    assert M.maxMemUsage == 32 * 1024 * 1024
    assert vell.resMan.loadObjectCache.maxMemUsage == 1024 * 1024


def test_listings_split_live_and_cached_keys():
    live = stream(10)
    M.Insert("live", live)
    M.Insert("kept", stream(300))  # its only reference goes at once: the cache keeps it
    assert sorted(M.keys()) == ["kept", "live"]
    assert M.GetCachedKeys() == ["kept"]
    assert M.GetNonCachedKeys() == ["live"]
    assert M.size() == 2 and M.nWeak() == 1
    assert M.memUsage == 300
    assert dict(M.items())["live"] == live
    assert len(M.values()) == 2


def test_lookup_revives_and_the_weak_lookup_leaves_the_entry_cached():
    M.Insert("k", stream(100))
    ref = M.LookupAsWeakRef("k")
    assert ref.object is not None
    assert M.GetCachedKeys() == ["k"] and M.memUsage == 100
    held = M.Lookup("k")
    assert M.GetCachedKeys() == [] and M.GetNonCachedKeys() == ["k"] and M.memUsage == 0
    del held
    assert M.GetCachedKeys() == ["k"]
    M.maxMemUsage = 0  # trims before the assignment returns
    assert M.GetCachedKeys() == [] and M.memUsage == 0
    assert ref.object is None


# A hit answers the object's one wrapper, the one it has or a new one; a hit is logged when
# verbose, also for an object whose wrapper already exists.
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapper held", "held natively"])
def test_a_hit_answers_the_objects_one_wrapper_and_is_logged_when_verbose(wrapped):
    holder = vell.List()
    holder.append(stream(1))
    M.Insert("res:/held.red", holder[0])
    held = holder[0] if wrapped else None
    found = M.Lookup("res:/held.red")
    assert found == holder[0] and M.Lookup("res:/held.red") is found
    if held is not None:
        assert found is held
    del found, held
    capture = vell.logInMemory
    capture.threshold = 0  # info lines too
    capture.Start()
    M.verbose = True
    try:
        assert M.Lookup("res:/held.red") == holder[0]
    finally:
        M.verbose = False
        entries = capture.GetEntries()
        capture.Stop()
        capture.threshold = 1
    assert any("Lookup succeeded" in entry[4] and "res:/held.red" in entry[4] for entry in entries)


@pytest.mark.parametrize("key", ["absent", b"absent", 5])
def test_unknown_keys_give_none(key):
    assert M.LookupAsWeakRef(key) is None
    if isinstance(key, str):
        assert M.Lookup(key) is None


def test_delete_answers_once_and_bad_calls_raise_their_texts():
    keep = stream(1)
    M.Insert("k", keep)
    assert M.Delete("k") is True
    assert M.Delete("k") is False
    with pytest.raises(RuntimeError, match="^Null object not allowed$"):
        M.Insert("k", None)
    with pytest.raises(TypeError):
        M.Insert("k")
    with pytest.raises(UnicodeDecodeError):
        M.LookupAsWeakRef(b"\xff")


@pytest.mark.parametrize("call, text", [
    (lambda: M.Lookup(), "^Function expects 1 arguments.$"),
    (lambda: M.Lookup("k", "k"), r"^Function expects 1 arguments \(0 optional\).$"),
])
def test_a_lookup_with_a_wrong_number_of_arguments_raises_its_text(call, text):
    keep = stream(1)  # a live hit for the key, were the extra argument ignored
    M.Insert("k", keep)
    with pytest.raises(TypeError, match=text):
        call()


@pytest.mark.parametrize("key", ["res:/plain.red", "res:/\u00e9t\u00e9.red", "res:/\u4e2d\u6587.red",
                                 "res:/\U0001f600.red", "res:/" + "long/" * 40 + "tail.red"])
def test_keys_of_every_width_find_their_entry_under_the_same_text(key):
    held = stream(1)
    M.Insert(key, held)
    assert M.keys() == [key]
    assert M.Lookup(key) == held
    assert M.LookupAsWeakRef(key).object == held
    assert M.Lookup(key[:-1]) is None


# Characters past 255 hash as 255: such keys meet Latin-1 ones of the same length in the table
# and must still be told apart, whichever is stored first, in the short and the long form; a
# key is found alike from a str stored one byte a character and from its UTF-8 bytes.
@pytest.mark.parametrize("stored, other", [
    ("res:/\u00ff.red", "res:/\u0100.red"),
    ("res:/\u0100.red", "res:/\u00ff.red"),
    ("res:/" + "\u00ff" * 40 + ".red", "res:/" + "\u00ff" * 39 + "\U0001f600.red"),
    ("res:/" + "\u0101" * 40 + ".red", "res:/" + "\u00ff" * 40 + ".red"),
])
def test_keys_that_hash_alike_are_told_apart(stored, other):
    held, distinct = stream(1), stream(1)
    M.Insert(stored, held)
    assert M.Lookup(other) is None
    M.Insert(other, distinct)
    assert M.Lookup(stored) == held and M.Lookup(other) == distinct
    assert sorted(M.keys()) == sorted([stored, other])
    assert M.Lookup(stored.encode()) == held and M.Lookup(other.encode()) == distinct
    assert M.Delete(other.encode()) is True
    assert M.Lookup(other) is None and M.Lookup(stored) == held


def test_a_key_ends_at_its_first_nul():
    held = stream(1)
    M.Insert("res:/a.red\0tail", held)
    assert M.keys() == ["res:/a.red"]
    assert M.Lookup("res:/a.red\0other") == held


# A lookup looks for the NUL sixteen bytes at a time in a longer key: a NUL anywhere, also in
# the last block or the middle of a long key, ends the key there.
@pytest.mark.parametrize("length", [16, 17, 31, 32, 33, 48, 70])
def test_a_long_key_ends_at_its_first_nul_wherever_it_is(length):
    text = "".join(chr(ord("a") + i % 26) for i in range(length))
    for at in sorted({0, 1, 15, 16, length // 2, length - 17, length - 16, length - 1} - {-1}):
        held = stream(1)
        M.Insert(text[:at], held)
        assert M.Lookup(text[:at] + "\0" + text[at + 1:]) == held, at
        assert M.Lookup(text[:at] + "\0") == held, at
        assert M.Delete(text[:at]) is True
    held = stream(1)
    M.Insert(text, held)
    assert M.Lookup(text) == held and M.Lookup(text[:-1]) is None


# Singletons registered under a key die with the process: their entries must go quietly.
@pytest.mark.parametrize("singleton", ["vell.threadMonitor", "vell.resMan",
                                       "vell.resMan.loadObjectCache"])
@pytest.mark.parametrize("switches", [(), ("/memoryTracking",)], ids=["plain", "memoryTracking"])
def test_a_registered_singleton_ends_the_process_cleanly(singleton, switches):
    code = 'import vell; vell.motherLode.Insert("k", %s)' % singleton
    result = subprocess.run([sys.executable, "-c", code, *switches], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "pure virtual" not in result.stderr


# A cached object can hold Python objects (here a deco with a script callable): both caches give
# them back while the interpreter still exists, not from a static destructor after it ended.
HOLDS_PYTHON = """
import vell
class Deco:
    __persistvars__ = ["callback"]
    __nonpersistvars__ = []
def cached(key, cache):
    s = vell.MemStream()
    s.Write(b"x" * 10)
    s.__klass__ = Deco
    s.callback = lambda: None
    cache.Insert(key, s)
cached("a", vell.motherLode)
cached("b", vell.resMan.loadObjectCache)
print(vell.motherLode.GetCachedKeys(), vell.resMan.loadObjectCache.GetCachedKeys())
"""


@pytest.mark.parametrize("switches", [(), ("/memoryTracking",)], ids=["plain", "memoryTracking"])
def test_cached_objects_holding_python_are_released_before_the_interpreter_ends(switches):
    result = subprocess.run([sys.executable, "-c", HOLDS_PYTHON, *switches], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["['a']", "['b']"]
