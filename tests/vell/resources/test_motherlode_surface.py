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


@pytest.mark.parametrize("key", ["res:/plain.red", "res:/\u00e9t\u00e9.red", "res:/\u4e2d\u6587.red",
                                 "res:/\U0001f600.red", "res:/" + "long/" * 40 + "tail.red"])
def test_keys_of_every_width_find_their_entry_under_the_same_text(key):
    held = stream(1)
    M.Insert(key, held)
    assert M.keys() == [key]
    assert M.Lookup(key) == held
    assert M.LookupAsWeakRef(key).object == held
    assert M.Lookup(key[:-1]) is None


def test_a_key_ends_at_its_first_nul():
    held = stream(1)
    M.Insert("res:/a.red\0tail", held)
    assert M.keys() == ["res:/a.red"]
    assert M.Lookup("res:/a.red\0other") == held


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
