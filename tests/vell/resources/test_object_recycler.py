"""The object recycler as scripts see it: pooling when the last user lets go, last in first out,
idle pools halved once per time limit, normalised load keys and literal copy keys, the counts,
the statistics and the texts."""
import pytest

import vell
import vell_testfixtures as fx

R = vell.resMan
P = vell.paths
SMALL = b"type: VellTestHelperAttributes\nmyInt: 7\n"
LIMIT = 60 * 10**7  # the default time limit in simulation time units
BEYOND = LIMIT + 10**7  # a second more: clearly beyond it in 32-bit float seconds


@pytest.fixture
def recycler():
    """A recycler of the test's own; the module's one is pumped by every frame."""
    own = vell.VellObjectRecycler()
    yield own
    own.Clear()


@pytest.fixture
def res(tmp_path):
    """res:/ served from a fresh directory holding a/b.red."""
    saved = P.GetAllSearchPaths()
    root = tmp_path / "res"
    (root / "a").mkdir(parents=True)
    (root / "a" / "b.red").write_bytes(SMALL)
    P.SetSearchPath("res", str(root) + "/")
    R.loadObjectCache.ClearCached()
    yield root
    R.loadObjectCache.ClearCached()
    P.ClearSearchPaths()
    for key, value in saved.items():
        P.SetSearchPath(key, value)


def source():
    return vell.VellTestHelperAttributes()


def info(recycler):
    return {key: rest for key, *rest in recycler.GetInfo()}


def test_the_module_attribute_and_a_fresh_recycler():
    assert type(vell.recycler).__name__ == "VellObjectRecycler"
    own = vell.VellObjectRecycler()
    assert own.GetInfo() == []
    assert own.timeLimit == 60.0
    own.timeLimit = 1.5
    assert own.timeLimit == 1.5


def test_a_load_is_pooled_when_dropped_and_handed_out_again(res, recycler):
    first = recycler.RecycleOrLoad("res:/a/b.red")
    assert first.myInt == 7
    assert info(recycler) == {"res:/a/b.red": [1, 1, 1, 0, 0]}
    first.myInt = 8  # marks this very instance
    del first
    assert info(recycler) == {"res:/a/b.red": [1, 0, 1, 0, 1]}
    again = recycler.RecycleOrLoad("res:/a/b.red")
    assert again.myInt == 8
    assert info(recycler) == {"res:/a/b.red": [2, 1, 1, 1, 0]}
    del again  # watched again from the moment it was handed out
    assert info(recycler) == {"res:/a/b.red": [2, 0, 1, 1, 1]}


def test_two_spellings_of_a_path_share_an_entry(res, recycler):
    first = recycler.RecycleOrLoad("res:\\A\\B.red")
    second = recycler.RecycleOrLoad("res:/a/b.red")
    assert first is not second
    assert info(recycler) == {"res:/a/b.red": [2, 2, 2, 0, 0]}


@pytest.mark.parametrize("spelling", [
    b"res:/a/b.red",
    "res:/a/" + "x/../" * 60 + "b.red",  # longer than most paths
    "res:/a/b.red\0ignored",  # the characters up to the first NUL
])
def test_long_bytes_and_cut_spellings_share_the_entry(res, recycler, spelling):
    first = recycler.RecycleOrLoad("res:/a/b.red")
    second = recycler.RecycleOrLoad(spelling)
    assert first is not second and second.myInt == 7
    assert info(recycler) == {"res:/a/b.red": [2, 2, 2, 0, 0]}


def test_copy_keys_are_literal(recycler):
    kept = [recycler.RecycleOrCopy(key, source()) for key in ("res:\\A", "res:/a")]
    assert sorted(info(recycler)) == ["res:/a", "res:\\A"]
    assert all(counts == [1, 1, 1, 0, 0] for counts in info(recycler).values())
    del kept


def test_the_pool_is_last_in_first_out_and_live_peaks(recycler):
    handed = [recycler.RecycleOrCopy("k", source()) for _ in range(3)]
    for number, obj in enumerate(handed):
        obj.myInt = number
    del obj
    while handed:
        handed.pop(0)
    assert info(recycler)["k"] == [3, 0, 3, 0, 3]
    again = [recycler.RecycleOrCopy("k", None) for _ in range(3)]
    assert [obj.myInt for obj in again] == [2, 1, 0]
    assert info(recycler)["k"] == [6, 3, 3, 3, 0]


@pytest.mark.parametrize("limit, pooled", [
    (60.0, 1),   # asked for just now: kept
    (0.0, 1),    # no time passed: not beyond the limit
    (-1.0, 0),   # beyond the limit: destroyed
])
def test_a_drop_pools_only_within_the_time_limit(recycler, limit, pooled):
    recycler.timeLimit = limit
    obj = recycler.RecycleOrCopy("k", source())
    del obj
    assert info(recycler)["k"] == [1, 0, 1, 0, pooled]


def test_an_idle_pool_halves_once_per_elapsed_limit(recycler):
    handed = [recycler.RecycleOrCopy("k", source()) for _ in range(5)]
    start = vell.os.GetSimTime()
    del handed
    sizes = []
    for step in range(1, 6):
        recycler.Update(start + step * BEYOND)
        recycler.Update(start + step * BEYOND + LIMIT // 2)  # within the next limit: nothing
        sizes.append(info(recycler)["k"][4])
    assert sizes == [3, 2, 1, 0, 0]
    assert info(recycler)["k"] == [5, 0, 5, 0, 0]  # the entry stays listed


@pytest.mark.parametrize("offset", [-LIMIT * 10, 0, LIMIT])
def test_update_at_or_before_the_limit_releases_nothing(recycler, offset):
    obj = recycler.RecycleOrCopy("k", source())
    del obj
    recycler.Update(vell.os.GetSimTime() + offset)
    assert info(recycler)["k"][4] == 1


def test_a_source_that_is_no_engine_object_works_only_from_the_pool(recycler):
    with pytest.raises(RuntimeError) as raised:
        recycler.RecycleOrCopy("k", 5)
    assert str(raised.value) == "Couldn't get object"
    assert info(recycler) == {}
    obj = recycler.RecycleOrCopy("k", source())
    del obj
    assert type(recycler.RecycleOrCopy("k", 5)).__name__ == "VellTestHelperAttributes"


def test_an_instance_without_weak_references_is_handed_out_but_never_recorded(
        res, recycler, capfd):
    fx.ResetInitializeLoads()  # registers the class
    (res / "u.red").write_bytes(b"type: VellTestUnwatchable\n")
    capfd.readouterr()
    kept = [recycler.RecycleOrLoad("res:/u.red") for _ in range(2)]
    assert all(obj is not None for obj in kept)
    assert capfd.readouterr().err.count(
        "vell/ObjectRecycler:VellObjectRecycler::Add: Can't recycle res:/u.red") == 2
    assert recycler.GetInfo() == []


def test_a_failed_load_records_nothing(res, recycler):
    with pytest.raises(RuntimeError) as raised:
        recycler.RecycleOrLoad("res:/missing.red")
    assert str(raised.value) == "Couldn't get object"
    assert recycler.GetInfo() == []


def test_clear_with_live_instances_is_silent_and_pools_nothing(recycler, capfd):
    obj = recycler.RecycleOrCopy("k", source())
    recycler.Clear()
    capfd.readouterr()
    del obj
    assert "ObjectRecycler" not in capfd.readouterr().err
    assert recycler.GetInfo() == []


def test_an_instance_dying_while_update_releases_its_holder_is_pooled_safely(recycler):
    holder = recycler.RecycleOrCopy("holder", source())
    inner = recycler.RecycleOrCopy("inner", source())
    holder.myVector.append(inner)
    del inner
    del holder
    assert info(recycler)["holder"][4] == 1
    recycler.Update(vell.os.GetSimTime() + BEYOND)
    # The holder went; the inner instance's notice came during the walk and pooled it.
    assert info(recycler)["holder"][4] == 0
    assert info(recycler)["inner"] == [1, 0, 1, 0, 1]


def test_clear_and_destruction_release_pooled_graphs_holding_watched_instances(capfd):
    for finish in ("Clear", "destroy"):
        own = vell.VellObjectRecycler()
        holder = own.RecycleOrCopy("holder", source())
        holder.myVector.append(own.RecycleOrCopy("inner", source()))
        del holder
        capfd.readouterr()
        if finish == "Clear":
            own.Clear()
            assert own.GetInfo() == []
        del own
        assert "ObjectRecycler" not in capfd.readouterr().err


def test_requests_and_recycles_are_counted_in_the_statistics(recycler):
    def totals():
        vell.os.Pump()
        values = vell.statistics.GetValues()
        return [values["Vell/Recycler/" + name][0]
                for name in ("TotalRequestCount", "TotalRecycledCount")]
    before = totals()
    obj = recycler.RecycleOrCopy("k", source())
    del obj
    obj = recycler.RecycleOrCopy("k", source())
    with pytest.raises(RuntimeError):
        recycler.RecycleOrCopy("other", 5)
    after = totals()
    assert [a - b for a, b in zip(after, before)] == [3, 1]
    assert {"Vell/Recycler/RequestCount",
            "Vell/Recycler/RecycledCount"} <= set(vell.statistics.GetValues())


@pytest.mark.parametrize("call, message", [
    (lambda r: r.RecycleOrLoad(5), "Could not match argument 0 to expected type: basestring."),
    (lambda r: r.RecycleOrCopy(None, vell.VellTestHelperAttributes()),
     "Could not match argument 0 to expected type: basestring."),
    (lambda r: r.RecycleOrLoad(), "Function expects 1 arguments."),
    (lambda r: r.RecycleOrCopy("k"), "Function expects 2 arguments."),
    (lambda r: r.Update(), "Function expects 1 arguments."),
])
def test_wrong_arguments_raise_type_error(recycler, call, message):
    with pytest.raises(TypeError) as raised:
        call(recycler)
    assert str(raised.value) == message


def test_the_docstrings():
    cls = vell.VellObjectRecycler
    assert cls.GetInfo.__doc__.startswith(
        "Returns information about the state of the recycler.\nReturns a list of tuples,")
    assert cls.RecycleOrLoad.__doc__.endswith(
        ":param resPath: res path to load\n:type resPath: basestring\n:rtype: IRoot")
    assert cls.RecycleOrCopy.__doc__.startswith(
        "Recycles an object if possible, or makes a copy of the srcObj if no recyclable\n")
    assert cls.Update.__doc__ == (
        "Perform housekeeping, potentially releasing instances held onto for recycling "
        "purposes.\n:param time: current time")
    assert cls.Clear.__doc__ == (
        "Clear any recyclable instances as well as history used for determining\n"
        "recycling policy.")


def test_every_frame_updates_the_module_recycler():
    shared = vell.recycler
    try:
        obj = shared.RecycleOrCopy("frame-test", source())
        del obj
        assert info(shared)["frame-test"][4] == 1
        shared.timeLimit = -1.0  # every pool is now beyond the limit
        vell.os.Pump()
        assert info(shared)["frame-test"][4] == 0
    finally:
        shared.timeLimit = 60.0
        shared.Clear()


def test_requests_alternating_between_keys_and_after_a_clear_find_their_own_entries(recycler):
    for key in ("a", "b", "a", "a", "b"):
        obj = recycler.RecycleOrCopy(key, source())
        obj.myInt = ord(key)
        del obj
    assert info(recycler) == {"a": [3, 0, 1, 2, 1], "b": [2, 0, 1, 1, 1]}
    assert recycler.RecycleOrCopy("b", None).myInt == ord("b")
    recycler.Clear()
    obj = recycler.RecycleOrCopy("b", source())
    assert info(recycler) == {"b": [1, 1, 1, 0, 0]}
    assert obj.myInt != ord("b")
