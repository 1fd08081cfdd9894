"""Loading object files by path through the builder cache, saving them by extension, and the
YAML-string round trip, as scripts see them."""
import os

import pytest
import stackless

import vell
import vell_testfixtures as fx
from conftest import pipes, pump_until, start  # noqa: F401

R = vell.resMan
P = vell.paths

fx.ResetInitializeLoads()  # registers the class that loads while it initialises

SMALL = b"type: VellTestHelperAttributes\nmyInt: 7\n"


@pytest.fixture
def res(tmp_path):
    """res:/ served from a fresh directory; the builder cache emptied before and after."""
    saved = P.GetAllSearchPaths()
    root = tmp_path / "res"
    root.mkdir()
    P.SetSearchPath("res", str(root) + "/")
    R.loadObjectCache.ClearCached()
    yield root
    R.loadObjectCacheEnabled = True
    R.loadObjectCache.ClearCached()
    P.ClearSearchPaths()
    for key, value in saved.items():
        P.SetSearchPath(key, value)


def counters():
    """The loading statistics, as counted so far (a frame captures them)."""
    vell.os.Pump()
    values = vell.statistics.GetValues()
    return {name: values["Vell/resMan/" + name][0]
            for name in ("LoadObjectCalls", "LoadObjectCacheHit", "LoadObjectShared")}


def black_bytes(obj):
    writer = vell.BlackWriter()
    stream = vell.MemStream()
    writer.WriteObjectToStream(obj, stream)
    stream.seek(0)
    return stream.read()


def in_tasklet(function, *args):
    tasklet, outcome = start(function, *args)
    pump_until(lambda: not tasklet.alive)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def test_two_spellings_share_one_builder_and_give_two_graphs(res):
    (res / "dir").mkdir()
    (res / "dir" / "a.red").write_bytes(SMALL)
    before = counters()
    first = R.LoadObject("res:\\Dir\\A.RED")
    second = R.LoadObject("res:/dir/a.red")
    after = counters()
    assert first.myInt == second.myInt == 7
    assert first is not second
    assert after["LoadObjectCalls"] - before["LoadObjectCalls"] == 2
    reused = (after["LoadObjectCacheHit"] - before["LoadObjectCacheHit"]
              + after["LoadObjectShared"] - before["LoadObjectShared"])
    assert reused == 1
    assert "res:/dir/a.red" in R.loadObjectCache.keys()


def test_an_edited_file_is_read_again_only_after_its_builder_left_the_cache(res):
    path = res / "edited.red"
    path.write_bytes(SMALL)
    assert R.LoadObject("res:/edited.red").myInt == 7
    path.write_bytes(SMALL.replace(b"7", b"8"))
    assert R.LoadObject("res:/edited.red").myInt == 7  # the cached builder
    R.loadObjectCache.Delete("res:/edited.red")
    assert R.LoadObject("res:/edited.red").myInt == 8


def test_with_the_cache_off_every_load_reads_the_file_and_nothing_is_kept(res):
    path = res / "off.red"
    path.write_bytes(SMALL)
    R.loadObjectCacheEnabled = False
    assert R.LoadObject("res:/off.red").myInt == 7
    path.write_bytes(SMALL.replace(b"7", b"9"))
    assert R.LoadObject("res:/off.red").myInt == 9
    assert "res:/off.red" not in R.loadObjectCache.keys()


@pytest.mark.parametrize("name, black", [("yaml.black", False), ("black.red", True),
                                         ("black.txt", True), ("noext", False)])
def test_the_contents_choose_the_reader_never_the_extension(res, name, black):
    obj = R.LoadObjectFromYamlString(SMALL)
    (res / name).write_bytes(black_bytes(obj) if black else SMALL)
    assert R.LoadObject("res:/" + name).myInt == 7


@pytest.mark.parametrize("contents", [
    b"",                                            # empty
    b"\x1e\xf1\xac\xb1\x01\x00\x00\x00\x05",        # black magic, truncated tables
    b"\x00\xff\x13random bytes\x00" * 10,           # random
    b"type: VellTestHelperAttributes\nmyInt: [1,\n",  # broken YAML
    b"[" * 5000,                                    # deeply nested
], ids=["empty", "truncated-black", "random", "broken-yaml", "deep"])
def test_bad_contents_give_none_cache_nothing_and_the_fixed_file_loads(res, contents):
    path = res / "bad.red"
    path.write_bytes(contents)
    assert R.LoadObject("res:/bad.red") is None
    assert "res:/bad.red" not in R.loadObjectCache.keys()
    path.write_bytes(SMALL)
    assert R.LoadObject("res:/bad.red").myInt == 7


@pytest.mark.parametrize("path, error", [
    ("", None),
    ("res:/missing.red", None),
    ("res:/../../etc/passwd", None),
    ("res:/" + "x" * 100000 + ".red", None),
    ("res:/a\0b.red", ValueError),
    (b"res:/missing.red", None),
    (7, TypeError),
], ids=["empty", "missing", "climbing", "long", "nul", "bytes", "int"])
def test_bad_paths_give_none_or_their_error_and_cache_nothing(res, path, error):
    before = set(R.loadObjectCache.keys())
    if error:
        with pytest.raises(error):
            R.LoadObject(path)
    else:
        assert R.LoadObject(path) is None
    assert set(R.loadObjectCache.keys()) == before


def nested_chain(res, length):
    """Files f0 .. f<length-1>, each object's initialisation loading the next file."""
    for i in range(length):
        (res / ("f%d.red" % i)).write_bytes(
            b"type: VellTestLoadsOnInit\nnext: res:/f%d.red\n" % (i + 1))
    (res / ("f%d.red" % length)).write_bytes(b"type: VellTestLoadsOnInit\n")


def test_the_25th_nested_load_fails_and_the_tasklet_keeps_no_count(res):
    nested_chain(res, 30)
    for _ in range(2):  # a count left behind would stop the second run sooner
        fx.ResetInitializeLoads()
        assert in_tasklet(R.LoadObject, "res:/f0.red") is not None
        assert fx.InitializeLoads() == (24, 1)  # f1 .. f23 load, f24 is the 25th and fails
    fx.ResetInitializeLoads()
    assert in_tasklet(R.LoadObject, "res:/f7.red") is not None  # f7 .. f30: 24 levels load
    assert fx.InitializeLoads() == (23, 0)


def test_without_initialize_no_object_is_initialised(res):
    nested_chain(res, 2)
    fx.ResetInitializeLoads()
    assert R.LoadObjectWithoutInitialize("res:/f0.red") is not None
    assert fx.InitializeLoads() == (0, 0)
    assert R.LoadObject("res:/f0.red") is not None  # the cached builder now initialises
    assert fx.InitializeLoads() == (2, 0)


def test_many_tasklets_loading_one_local_file_get_their_own_graphs_and_one_builder(res):
    (res / "shared.red").write_bytes(SMALL)
    results = []
    tasklets = [stackless.tasklet(lambda: results.append(R.LoadObject("res:/shared.red")))()
                for _ in range(50)]
    pump_until(lambda: not any(t.alive for t in tasklets))
    assert len(results) == 50 and all(r is not None and r.myInt == 7 for r in results)
    assert len({id(r) for r in results}) == 50
    assert list(R.loadObjectCache.keys()).count("res:/shared.red") == 1


def test_a_tasklet_killed_while_its_file_is_read_leaves_the_next_load_whole(res, pipes):
    pipe = pipes()
    os.symlink(pipe.path, res / "slow.red")
    tasklet, outcome = start(R.LoadObject, "res:/slow.red")
    assert tasklet.alive
    tasklet.kill()
    pipe.release(SMALL)
    pump_until(lambda: not tasklet.alive)
    os.remove(res / "slow.red")
    (res / "slow.red").write_bytes(SMALL)
    assert in_tasklet(R.LoadObject, "res:/slow.red").myInt == 7


SAVES = [
    # path, written as black
    ("a.black", True),
    ("a.red", False),
    ("a.BLACK", False),
    ("a.Red", False),
    ("a.txt", False),
    ("a.b/c", False),  # the last '.' is in a directory name
]


@pytest.mark.parametrize("name, black", SAVES)
def test_save_chooses_the_writer_by_the_exact_extension_and_loads_back(res, name, black):
    (res / "a.b").mkdir()
    obj = R.LoadObjectFromYamlString(SMALL)
    assert R.SaveObject(obj, "res:/" + name) is True
    data = (res / name).read_bytes()
    assert data.startswith(b"\x1e\xf1\xac\xb1") == black
    if not black:
        assert data == R.SaveObjectToYamlString(obj)
    assert R.LoadObject("res:/" + name).myInt == 7


def test_save_without_an_extension_or_to_nowhere_answers_false(res):
    obj = R.LoadObjectFromYamlString(SMALL)
    assert R.SaveObject(obj, "res:/a/b") is False  # no '.': the missing-extension message
    assert R.SaveObject(obj, "res:/no/such/dir/a.red") is False
    assert not (res / "a").exists()
    with pytest.raises(TypeError, match="The first argument is not an object"):
        R.SaveObject(None, "res:/a.red")
    with pytest.raises(ValueError):
        R.SaveObject(obj, "res:/a\0.red")


@pytest.mark.parametrize("name", ["keep.red", "keep.black"])
def test_a_failed_save_keeps_the_old_file_whole_and_answers_false(res, name):
    top = chain = vell.VellTestHelperAttributes()
    for _ in range(4100):  # deeper than any writer goes
        chain.myVector.append(vell.VellTestHelperAttributes())
        chain = chain.myVector[0]
    (res / name).write_bytes(b"old contents")
    assert R.SaveObject(top, "res:/" + name) is False
    assert (res / name).read_bytes() == b"old contents"
    assert os.listdir(res) == [name]  # no temporary left behind


def test_the_yaml_string_round_trip_takes_and_gives_bytes():
    obj = R.LoadObjectFromYamlString(SMALL + b"\0myInt: 8\n")  # read to the first NUL
    assert obj.myInt == 7
    text = R.SaveObjectToYamlString(obj)
    assert isinstance(text, bytes)
    assert R.LoadObjectFromYamlString(text).myInt == 7
    assert R.LoadObjectFromYamlString(b"{ not: [valid") is None
    assert R.LoadObjectFromYamlString(b"") is None


@pytest.mark.parametrize("method, argument, message", [
    ("LoadObjectFromYamlString", SMALL.decode(),
     "LoadObjectFromYamlString expected a non-unicode string."),
    ("LoadObjectFromYamlString", 7, "LoadObjectFromYamlString expected a non-unicode string."),
    ("SaveObjectToYamlString", None, "The first argument is not an object"),
    ("SaveObjectToYamlString", "text", "The first argument is not an object"),
])
def test_wrong_arguments_raise_their_type_error(method, argument, message):
    with pytest.raises(TypeError) as raised:
        getattr(R, method)(argument)
    assert str(raised.value) == message


def test_the_methods_stand_in_the_class_record_order_with_their_texts():
    names = [n for n in vell.VellResMan.__dict__ if n in (
        "LoadObject", "LoadObjectWithoutInitialize", "SaveObject", "SaveObjectToYamlString",
        "LoadObjectFromYamlString", "Wait")]
    assert names == ["LoadObject", "LoadObjectWithoutInitialize", "SaveObject",
                     "SaveObjectToYamlString", "LoadObjectFromYamlString", "Wait"]
    assert R.LoadObject.__doc__ == (
        "Loads object from a file (.vell or .red based on extension).\nThis function may yield "
        "the calling tasklet while disk io takes place\n:param filename: path to the file to load")
    assert R.SaveObject.__doc__ == (
        "Saves an object to a file (.red or .vell based on extension). Returns the success of "
        "operation.")


@pytest.mark.parametrize("call, line", [
    (lambda: R.LoadObject(""), "[E] vell/ResMan:LoadObject called with an empty path"),
    (lambda: R.LoadObject("res:/missing.red"), "[E] vell/ResMan:Couldn't open file"),
    (lambda: R.LoadObject("res:/broken.red"), "[E] vell/ResMan:Error reading res:/broken.red: "),
    (lambda: in_tasklet(R.LoadObject, "res:/f0.red"),
     "[E] vell/ResMan:VellOS::LoadObjectW: maximum recursion limit reached for 'res:/f24.red'"),
    (lambda: R.SaveObject(R.LoadObjectFromYamlString(SMALL), "res:/a/b"),
     '[E] vell/Main:VellResMan::SaveObjectW: invalid filename, missing extension ("res:/a/b")'),
], ids=["empty", "missing", "unreadable", "nested", "no-extension"])
def test_each_failure_leaves_its_line(res, capfd, call, line):
    (res / "broken.red").write_bytes(b"type: [\n")
    nested_chain(res, 25)
    capfd.readouterr()
    call()
    assert line in capfd.readouterr().err


def test_native_callers_reach_the_utf8_operations_and_the_queue_count_through_the_interface(res):
    obj = R.LoadObjectFromYamlString(SMALL)
    assert fx.NarrowSaveObject(obj, "res:/ünï.red") is True
    assert (res / "ünï.red").read_bytes() == R.SaveObjectToYamlString(obj)
    assert fx.NarrowLoadObject("res:/ünï.red").myInt == 7
    assert fx.NarrowLoadObject("res:/missing.red") is None
    # The resource's load step is added to queue 1, its prepare step to queue 0; a queue that
    # does not exist counts 0.
    counts = [fx.TotalAddedToQueue(queue) for queue in (0, 1)]
    resource = fx.NarrowGetResource("res:/Dir/abcdefgh.VELLASYNC")
    assert resource == R.GetResource("res:/dir/abcdefgh.vellasync", "")
    pump_until(lambda: resource.isPrepared)
    assert fx.TotalAddedToQueue(0) > counts[0] and fx.TotalAddedToQueue(1) > counts[1]
    assert fx.TotalAddedToQueue(2) == 0
