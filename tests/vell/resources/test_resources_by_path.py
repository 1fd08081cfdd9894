"""Resources by path from a plain interpreter pumped by vell.os.Pump(): sharing by normalised
key, factories by extension, dynamic constructors, the test resource's outcomes and the text
resource's exact bytes."""
import gc

import pytest

import vell
from conftest import pump_until

R = vell.resMan
M = vell.motherLode


def get(path, ex=""):
    return R.GetResource(path, ex)


def prepared(resource):
    pump_until(lambda: resource.isPrepared)
    return resource


@pytest.fixture(autouse=True)
def fresh_cache():
    M.clear()
    yield
    gc.collect()
    M.clear()


def test_spellings_of_one_path_share_one_resource_and_the_query_is_kept():
    first = get("res:/Dir/abcdefgh.VELLASYNC")
    assert get("res:\\dir\\abcdefgh.vellasync") == first
    assert first.path == "res:/Dir/abcdefgh.VELLASYNC"  # the caller's own spelling
    queried = get("res:/dir/abcdefgh.vellasync?x=1&y")
    assert queried != first and queried.path == "res:/dir/abcdefgh.vellasync?x=1&y"
    assert sorted(M.keys()) == ["res:/dir/abcdefgh.vellasync",
                                "res:/dir/abcdefgh.vellasync?x=1&y"]


def test_the_additional_extension_picks_its_factory_and_its_own_key():
    plain, extended = get("res:/t.vellasync"), get("res:/t.vellasync", "ex")
    assert plain != extended
    assert (plain.ex, extended.ex) == (False, True)
    assert extended.ext == "ex" and "res:/t.vellasyncex" in M.keys()


@pytest.mark.parametrize("path, message", [
    ("res:/a/noext", "No factory found for extension (res:/a/noext, )"),
    ("res:/a/b.", "Must have an extension to map to a factory (res:/a/b., )"),
    ("res:/a/b.unknownkind", "No factory found for extension (res:/a/b.unknownkind, )"),
    ("dynamic:/unknown/1", "No dynamic constructor found for resource name, dynamic:/unknown/1"),
    ("", None),
])
def test_paths_without_a_maker_fail_with_their_line(path, message, capfd):
    with pytest.raises(RuntimeError, match="^GetResource call failed$"):
        get(path)
    err = capfd.readouterr().err
    assert (message in err) if message else err == ""


def test_a_path_holding_nul_is_refused():
    with pytest.raises(ValueError, match="embedded null character in path"):
        get("res:/a\0.txt")


def test_dynamic_constructors_by_case_insensitive_name(capfd):
    calls = []

    def make(argument):
        calls.append(argument)
        return get("res:/abcdefgh.vellasync")

    R.RegisterResourceConstructor("NOISE", make)
    try:
        assert get("dynamic:/Noise/64").path == "res:/abcdefgh.vellasync"
        get("dynamic:/noise")
        assert calls == ["64", ""]
    finally:
        R.UnregisterResourceConstructor("noise")
    with pytest.raises(RuntimeError):
        get("dynamic:/noise/1")


@pytest.mark.parametrize("answer, line", [
    (lambda argument: None,
     "Python dynamic resource constructor returned incorrect value (IVellResource is expected)"),
    (lambda argument: 1 / 0, "Error while calling script dynamic resource constructor"),
    (lambda argument: vell.MemStream(), "Error while calling script dynamic resource constructor"),
])
def test_a_constructor_answering_wrongly_fails_the_request(answer, line, capfd):
    R.RegisterResourceConstructor("wrong", answer)
    try:
        with pytest.raises(RuntimeError, match="^GetResource call failed$"):
            get("dynamic:/wrong/x")
        assert line in capfd.readouterr().err
    finally:
        R.UnregisterResourceConstructor("wrong")


# The test resource: the first two characters of its own path decide.
@pytest.mark.parametrize("name, ex, good", [
    ("vellasy", "nc", False),         # 7 characters (the whole text is the extension): no open
    ("fabcdefg.vellasync", "", False),  # 'f' first: the open fails
    ("nabcdefg.vellasync", "", False),  # 'n' first: the load fails
    ("afabcdef.vellasync", "", False),  # 'f' second: the prepare fails
    ("lsabcdef.vellasync", "", True),   # slow load, short prepare
    ("abcdefgh.vellasync", "", True),
])
def test_the_test_resource_outcomes(name, ex, good):
    resource = prepared(get(name, ex))
    assert (resource.isGood, resource.isLoading, resource.isPrepared) == (good, False, True)
    assert resource.GetMemoryUsage() == 1024 and resource.IsMemoryUsageKnown()


def test_a_loading_test_resource_does_not_know_its_size_yet():
    resource = get("llabcdef.vellasync")
    assert resource.isLoading and not resource.IsMemoryUsageKnown()
    assert resource.GetMemoryUsage() == 1024
    with pytest.raises(TypeError, match="Function expects 0 arguments"):
        resource.GetMemoryUsage(1)
    with pytest.raises(AttributeError):
        resource.ex = True
    prepared(resource)


def test_a_released_resource_stays_cached_and_a_lookup_revives_it():
    resource = prepared(get("res:/abcdefgh.vellasync"))
    del resource
    gc.collect()
    assert M.GetCachedKeys() == ["res:/abcdefgh.vellasync"]
    again = get("res:/abcdefgh.vellasync")
    assert M.GetCachedKeys() == [] and again.isGood


@pytest.mark.parametrize("data", [b"plain", b"a\0b", b"\xff\xfe", b"line\r\nend", b"x" * 70000])
def test_text_is_the_files_bytes_exactly(tmp_path, data):
    (tmp_path / "notes.txt").write_bytes(data)
    resource = prepared(get(str(tmp_path / "notes.txt")))
    assert resource.isGood and resource.text == data


def test_an_empty_text_file_is_good_but_not_kept_and_a_missing_one_is_not_good(tmp_path):
    (tmp_path / "empty.txt").write_bytes(b"")
    empty = prepared(get(str(tmp_path / "empty.txt")))
    assert empty.isGood and empty.text == b""
    del empty
    gc.collect()
    assert M.keys() == []  # size 0: nothing to keep
    missing = prepared(get(str(tmp_path / "missing.txt")))
    assert not missing.isGood and missing.text == b""


def test_reload_reads_the_file_again_and_a_failed_reload_keeps_the_text(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"first")
    resource = prepared(get(str(path)))
    path.write_bytes(b"second")
    resource.Reload()
    assert not resource.isPrepared and resource.text == b"first"  # readable while it reloads
    prepared(resource)
    assert resource.text == b"second"
    path.unlink()
    resource.Reload()
    prepared(resource)
    assert not resource.isGood and resource.text == b"second"


def test_types_made_from_python_start_empty():
    assert vell.VellTextResource().text == b""
    made = vell.VellTestAsyncRes()
    assert made.ex is False and not made.isLoading and made.path == ""
    assert "VellAsyncRes" not in dir(vell)


def test_a_resource_released_while_loading_is_cancelled_or_waited_out():
    for name in ("llabcdef.vellasync", "ssabcdef.vellasync"):
        resource = get(name)
        assert resource.isLoading
        del resource  # its last release cancels the queued load or waits out the running one
        gc.collect()
        M.clear()
    pump_until(lambda: R.pendingLoads == 0 and R.pendingPrepares == 0)


def test_a_hundred_tasklets_asking_for_one_path_share_one_resource():
    import stackless
    got = []
    tasklets = [stackless.tasklet(lambda: got.append(get("ssabcdef.vellasync")))()
                for _ in range(100)]
    pump_until(lambda: not any(t.alive for t in tasklets))
    assert len(got) == 100 and all(r == got[0] for r in got)
    assert M.size() == 1


def test_path_objects_asked_again_keep_their_spelling_and_key():
    spellings = ["res:\\Dir\\K%03d.vellasync" % i for i in range(100)]  # more than are remembered
    first = [get(s) for s in spellings]
    for _ in range(2):
        assert [get(s) for s in spellings] == first
    assert first[5].path == spellings[5]
    assert "res:/dir/k005.vellasync" in M.keys()
    assert get(spellings[5], "ex") != first[5] and "res:/dir/k005.vellasyncex" in M.keys()
    refused = "res:/a\0.txt"
    for _ in range(2):
        with pytest.raises(ValueError, match="embedded null character in path"):
            get(refused)
