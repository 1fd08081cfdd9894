"""VellObjectBuilderPython behind a proxy: the create method runs once on first read, results
that are not engine objects are retried, the setters' errors, and raising handlers."""
import gc
import sys

import pytest
import stackless

import vell


def proxy_with(builder, marker=7):
    proxy = vell.VellObjectProxy()
    proxy.builder = builder
    proxy.objectMarker = marker
    return proxy


def test_the_create_method_runs_once_over_two_reads_with_marker_and_proxy():
    made, calls = vell.MemStream(), []
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(lambda marker, proxy: calls.append((marker, proxy)) or made)
    proxy = proxy_with(builder)
    assert not proxy.isResident and calls == []  # nothing is made before the first read
    assert proxy.object == made and proxy.object == made
    assert calls == [(7, proxy)] and proxy.isResident


@pytest.mark.parametrize("result", [None, 5, "text", object()])
def test_a_result_that_is_not_an_engine_object_is_retried_at_the_next_read(result):
    results = [result, vell.MemStream()]
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(lambda marker, proxy: results[0])
    proxy = proxy_with(builder)
    assert proxy.object is None and not proxy.isResident
    results.pop(0)
    assert proxy.object == results[0]


def test_an_engine_result_gains_the_proxys_reference():
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(lambda marker, proxy: vell.MemStream())
    proxy = proxy_with(builder)
    made = proxy.object
    gc.collect()
    assert proxy.object == made  # the temporary wrapper went, the object stayed
    del made
    gc.collect()
    assert isinstance(proxy.object, vell.MemStream)


def test_no_create_method_makes_nothing():
    proxy = proxy_with(vell.VellObjectBuilderPython())
    assert proxy.object is None and not proxy.isResident


@pytest.mark.parametrize("setter", ["SetCreateMethod", "SetDestroyHandler", "SetSelectedHandler"])
def test_setters_refuse_what_is_not_callable_and_keep_the_old_handler(setter):
    builder = vell.VellObjectBuilderPython()
    made = vell.MemStream()
    getattr(builder, setter)(lambda marker, proxy: made)
    for bad in (1, None, "f"):
        with pytest.raises(TypeError) as raised:
            getattr(builder, setter)(bad)
        assert str(raised.value) == "parameter must be callable"
    with pytest.raises(TypeError) as raised:
        getattr(builder, setter)()
    assert setter in str(raised.value)
    with pytest.raises(TypeError):
        getattr(builder, setter)(print, print)
    if setter == "SetCreateMethod":
        assert proxy_with(builder).object == made


def test_assigning_the_object_notifies_and_drops_the_builder_the_builder_path_keeps_it():
    destroyed = []
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(lambda marker, proxy: vell.MemStream())
    builder.SetDestroyHandler(lambda marker, proxy: destroyed.append(marker))
    proxy = proxy_with(builder)
    proxy.object
    proxy.SetObjectFromBuilder(vell.MemStream())
    assert destroyed == [] and proxy.builder == builder
    replacement = vell.MemStream()
    proxy.object = replacement
    assert destroyed == [7] and proxy.builder is None and proxy.object == replacement


def test_freeze_on_an_empty_proxy_makes_the_object_and_drops_the_builder():
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(lambda marker, proxy: vell.MemStream())
    proxy = proxy_with(builder)
    proxy.Freeze()
    assert proxy.isResident and proxy.builder is None
    resident = proxy.object
    proxy.Freeze()
    assert proxy.object == resident


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_raising_create_method_reaches_the_script_reading_the_object():
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(lambda marker, proxy: 1 / 0)
    proxy = proxy_with(builder)
    with pytest.raises(ZeroDivisionError):
        proxy.object
    assert not proxy.isResident
    proxy.Freeze()  # a native caller: reported, cleared, and the operation completes
    assert proxy.builder is None and not proxy.isResident


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_raising_destroy_handler_is_reported_and_the_assignment_completes(capfd):
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(lambda marker, proxy: vell.MemStream())
    builder.SetDestroyHandler(lambda marker, proxy: {}["gone"])
    proxy = proxy_with(builder)
    proxy.object
    replacement = vell.MemStream()
    proxy.object = replacement
    assert proxy.object == replacement and proxy.builder is None
    assert "KeyError" in capfd.readouterr().err


def test_the_create_method_may_block_its_tasklet():
    channel = stackless.channel()
    builder = vell.VellObjectBuilderPython()
    made = vell.MemStream()

    def create(marker, proxy):
        return channel.receive()

    builder.SetCreateMethod(create)
    proxy = proxy_with(builder)
    got = []
    stackless.tasklet(lambda: got.append(proxy.object))()
    stackless.schedule()
    assert got == []
    channel.send(made)
    stackless.schedule()
    assert got == [made]


def test_a_builder_dies_with_its_proxy_and_releases_its_handlers():
    def create(marker, proxy):
        return None

    before = sys.getrefcount(create)
    builder = vell.VellObjectBuilderPython()
    builder.SetCreateMethod(create)
    builder.SetCreateMethod(create)
    proxy = proxy_with(builder)
    del builder, proxy
    gc.collect()
    assert sys.getrefcount(create) == before
