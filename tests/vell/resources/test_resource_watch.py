"""ResourceWatch on text resources: when its handlers run and with what, how it moves between
resources, re-entrant handlers, and reloading a watched file when its folder changes on disk."""
import gc
import os
import threading

import pytest

import vell
from conftest import pump_until

R = vell.resMan


@pytest.fixture(autouse=True)
def fresh_cache():
    vell.motherLode.clear()
    yield
    gc.collect()
    vell.motherLode.clear()


def text_file(folder, name, data=b"data"):
    path = folder / name
    path.write_bytes(data)
    return str(path)


def prepared(resource):
    pump_until(lambda: resource.isPrepared)
    return resource


class Recorder:
    """A watch whose handlers log (event, resource, good state at that moment)."""

    def __init__(self, resource=None, set_before=True):
        self.events = []
        self.watch = vell.ResourceWatch()
        if set_before:
            self.arm()
        if resource is not None:
            self.watch.Watch(resource)

    def arm(self):
        self.watch.onLoaded = lambda r: self.events.append(("loaded", r, r.isGood))
        self.watch.onUnladed = lambda r: self.events.append(("unloaded", r, r.isGood))


def test_a_prepared_resource_calls_onloaded_at_once_and_only_when_set_before(tmp_path):
    resource = prepared(R.GetResource(text_file(tmp_path, "a.txt")))
    early = Recorder(resource)
    assert early.events == [("loaded", resource, True)]
    late = Recorder(resource, set_before=False)
    late.arm()
    assert late.events == []
    built = vell.ResourceWatch(resource)  # the constructor watches the same way
    assert built.onLoaded is None and built.onUnladed is None


@pytest.mark.parametrize("exists, good", [(True, True), (False, False)])
def test_a_load_ends_with_onloaded_and_the_good_state_tells_the_outcome(tmp_path, exists, good):
    path = text_file(tmp_path, "b.txt") if exists else str(tmp_path / "missing.txt")
    resource = R.GetResource(path)
    recorder = Recorder(resource)
    prepared(resource)
    assert recorder.events == [("loaded", resource, good)]


def test_reload_gives_onunladed_then_onloaded_and_a_moved_watch_ignores_the_old_one(tmp_path):
    first = prepared(R.GetResource(text_file(tmp_path, "c.txt")))
    second = prepared(R.GetResource(text_file(tmp_path, "d.txt")))
    recorder = Recorder(first)
    first.Reload()
    prepared(first)
    assert [event[0] for event in recorder.events] == ["loaded", "unloaded", "loaded"]
    recorder.events.clear()
    recorder.watch.Watch(second)
    first.Reload()
    prepared(first)
    assert recorder.events == [("loaded", second, True)]  # the immediate one only
    recorder.watch.Watch(None)
    second.Reload()
    prepared(second)
    assert recorder.events == [("loaded", second, True)]


def test_unset_or_none_handlers_and_an_idle_watch_do_nothing(tmp_path):
    resource = prepared(R.GetResource(text_file(tmp_path, "e.txt")))
    watch = vell.ResourceWatch()
    watch.Watch(None)
    watch.onLoaded = None
    watch.Watch(resource)
    resource.Reload()
    prepared(resource)
    assert not hasattr(watch, "onUnloaded")
    with pytest.raises(AttributeError):
        watch.onUnloaded = print


def test_a_raising_handler_disappears_silently(tmp_path, capfd):
    resource = prepared(R.GetResource(text_file(tmp_path, "f.txt")))
    watch = vell.ResourceWatch()
    watch.onLoaded = lambda r: 1 / 0
    watch.onUnladed = lambda r: {}["missing"]
    watch.Watch(resource)
    resource.Reload()
    prepared(resource)
    assert resource.isGood
    err = capfd.readouterr().err
    assert "ZeroDivisionError" not in err and "KeyError" not in err


@pytest.mark.parametrize("args, error", [
    ((1,), "Could not match argument 0 to expected type: VellAsyncRes| None."),
    ((vell.MemStream(),), "Could not match argument 0 to expected type: VellAsyncRes| None."),
    ((), "Function expects 1 arguments."),
    ((None, None), "Function expects 1 arguments (0 optional)."),
])
def test_watch_refuses_what_is_not_one_resource_or_none(args, error):
    with pytest.raises(TypeError) as raised:
        vell.ResourceWatch().Watch(*args)
    assert str(raised.value) == error


def test_the_constructor_takes_one_optional_resource():
    with pytest.raises(TypeError) as raised:
        vell.ResourceWatch(None, None)
    assert str(raised.value) == "Function expects 0 arguments (1 optional)."
    with pytest.raises(TypeError):
        vell.ResourceWatch(5)
    with pytest.raises(TypeError):
        vell.ResourceWatch().onLoaded = 5


@pytest.mark.parametrize("action", ["watch none", "watch other", "drop watch", "drop both"])
def test_a_handler_that_moves_or_drops_its_watch_is_safe(tmp_path, action):
    resource = prepared(R.GetResource(text_file(tmp_path, "g.txt")))
    other = prepared(R.GetResource(text_file(tmp_path, "h.txt")))
    calls = []
    holder = {"watch": vell.ResourceWatch(), "second": vell.ResourceWatch()}

    def handler(r):
        calls.append(r)
        if r == other:
            return  # the immediate call of the watch just moved
        if action == "watch none":
            holder["watch"].Watch(None)
        elif action == "watch other":
            holder["watch"].Watch(other)
        else:
            holder.pop("watch")
            if action == "drop both":
                holder.pop("second")
        gc.collect()

    holder["watch"].Watch(resource)
    holder["second"].Watch(resource)
    holder["watch"].onLoaded = handler
    holder["second"].onLoaded = calls.append
    resource.Reload()
    prepared(resource)
    expected = [resource] if action == "drop both" else [resource, resource]
    if action == "watch other":
        expected = [resource, other, resource]
    assert calls == expected


def test_a_handler_dropping_the_last_reference_to_the_resource(tmp_path):
    holder = {"resource": prepared(R.GetResource(text_file(tmp_path, "i.txt")))}
    watch = vell.ResourceWatch(holder["resource"])
    seen = []

    def handler(r):
        seen.append(r.path)
        watch.Watch(None)
        holder.clear()
        vell.motherLode.clear()
        gc.collect()

    watch.onUnladed = handler
    holder["resource"].Reload()
    assert len(seen) == 1
    vell.os.Pump()


@pytest.fixture
def spied(tmp_path):
    """A watched text resource reloaded by a spy on its folder; the spy is stopped after."""
    path = text_file(tmp_path, "spied.txt", b"before")
    resource = prepared(R.GetResource(path))
    recorder = Recorder(resource)
    recorder.events.clear()
    vell.pyos.SpyDirectory(str(tmp_path), resource.Reload)
    yield path, resource, recorder
    vell.pyos.SpyDirectory(str(tmp_path))


def settled(resource, recorder, condition):
    pump_until(lambda: resource.isPrepared and condition())


def test_a_rewritten_file_reloads_with_its_new_bytes(spied):
    path, resource, recorder = spied
    with open(path, "wb") as out:
        out.write(b"after")
    settled(resource, recorder, lambda: resource.text == b"after")
    kinds = [event[0] for event in recorder.events]
    assert kinds[:2] == ["unloaded", "loaded"] and kinds[-1] == "loaded"


def test_a_burst_of_writes_ends_with_the_last_bytes(spied):
    path, resource, recorder = spied
    for i in range(20):
        with open(path, "wb") as out:
            out.write(b"write %d" % i)
    settled(resource, recorder, lambda: resource.text == b"write 19")
    assert recorder.events[-1] == ("loaded", resource, True)


def test_a_deleted_file_reloads_as_not_good_and_keeps_its_text(spied, tmp_path):
    path, resource, recorder = spied
    os.unlink(path)
    settled(resource, recorder, lambda: recorder.events and not resource.isGood)
    assert resource.text == b"before"
    assert recorder.events[-1] == ("loaded", resource, False)
    vell.pyos.SpyDirectory(str(tmp_path))
    recorder.events.clear()
    text_file(tmp_path, "other.txt")
    for _ in range(3):
        vell.os.Pump()
    assert recorder.events == []


def test_a_notice_from_another_thread_runs_the_handler_on_the_main_thread():
    fixtures = pytest.importorskip("vell_testfixtures")
    resource = fixtures.NewThreadNotifiedResource()
    watch = vell.ResourceWatch(resource)
    heard = []
    watch.onLoaded = lambda r: heard.append((r, threading.get_ident()))
    fixtures.NotifyFromThread(resource)
    assert heard == []  # posted, not called on the teller's thread
    del watch, resource
    gc.collect()  # the posted notice holds the watch and the resource
    pump_until(lambda: heard)
    assert len(heard) == 1 and heard[0][1] == threading.main_thread().ident
    assert type(heard[0][0]).__name__ == "VellTestThreadNotifiedRes"
