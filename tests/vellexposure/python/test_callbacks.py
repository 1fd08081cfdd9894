"""Script callbacks: call status, reporting rules and the exception text with its fallback;
and vell.VellPythonWeakRef with its death callback."""
import os
import subprocess
import sys

import pytest

import vell
import vell_testfixtures as fx

SUCCESS, NO_FUNCTION, EXCEPTION = 0, 1, 2


def boom():
    raise ValueError("boom")


@pytest.mark.parametrize("callable_, mode, status, reports", [
    (None, 0, NO_FUNCTION, 0),
    (lambda: 5, 0, SUCCESS, 0),
    (boom, 0, EXCEPTION, 1),  # reported once, when the status is destroyed
    (boom, 1, EXCEPTION, 0),  # muted
    (boom, 2, EXCEPTION, 1),  # reported explicitly: its copy does not report again
    (boom, 3, EXCEPTION, 2),  # a copy not yet reported reports on its own destruction
])
def test_call_status_and_reports(callable_, mode, status, reports):
    errors = fx.ErrorCount()
    assert fx.CallCallback(callable_, mode) == status
    assert fx.ErrorCount() == errors + reports
    if reports:
        text = fx.LastLoggedError()
        assert text.startswith("Traceback (most recent call last):") and "ValueError: boom" in text


def test_callback_error_is_not_left_pending():
    assert fx.CallCallback(boom, 1) == EXCEPTION
    assert sys.exc_info() == (None, None, None)


def traceback_of(f):
    try:
        f()
    except Exception:
        return sys.exc_info()


def test_exception_text_from_the_traceback_module():
    text = fx.FormatException(*traceback_of(boom))
    assert text.startswith("Traceback (most recent call last):\n") and text.endswith("ValueError: boom\n")


def test_simple_format_when_the_traceback_module_is_unusable(monkeypatch):
    def outer():
        boom()

    info = traceback_of(outer)
    monkeypatch.setitem(sys.modules, "traceback", None)
    text = fx.FormatException(*info)
    lines = text.splitlines()
    assert lines[0] == "Simple exception format:"
    assert lines[1] == "Type: <class 'ValueError'>" and lines[2] == "Value: ValueError('boom')"
    assert lines[3] == "Traceback (most recent call first):"
    entries = lines[4:-2]
    assert len(entries) == 3  # this test, outer, boom: outermost first
    assert all(e.startswith(__file__ + ":") and e.split(":")[-1].isdigit() for e in entries)
    assert lines[-2:] == ["Traceback end", "Simple exception end"]


def test_simple_format_without_traceback_or_value(monkeypatch):
    monkeypatch.setitem(sys.modules, "traceback", None)
    assert fx.FormatException(ValueError, None, None) == (
        "Simple exception format:\nType: <class 'ValueError'>\nSimple exception end\n")


def test_formatting_keeps_a_pending_error_out_of_the_text(monkeypatch):
    class BadRepr(Exception):
        def __repr__(self):
            raise RuntimeError("repr fails")

    monkeypatch.setitem(sys.modules, "traceback", None)
    text = fx.FormatException(BadRepr, BadRepr(), None)
    assert "Value:" not in text and text.endswith("Simple exception end\n")


# ---- VellPythonWeakRef ------------------------------------------------------------------

def test_weak_reference_follows_its_object_and_calls_back_once():
    target = fx.VellTestAllTypes()
    calls = []
    w = vell.VellPythonWeakRef(target)
    w.callback = lambda: calls.append(w.object)
    assert w.object is target and fx.LockCount(target) == 1
    del target
    assert calls == [None] and w.object is None


def test_weak_reference_to_none_and_re_init():
    w = vell.VellPythonWeakRef(None)
    assert w.object is None and w.callback is None
    first, second = fx.VellTestAllTypes(), fx.VellTestAllTypes()
    w.__init__(first)
    w.__init__(second)
    calls = []
    w.callback = lambda: calls.append(1)
    del first
    assert calls == [] and w.object is second
    del second
    assert calls == [1]


def test_two_weak_references_are_cleared_last_first():
    target = fx.VellTestAllTypes()
    order = []
    a, b = vell.VellPythonWeakRef(target), vell.VellPythonWeakRef(target)
    a.callback = lambda: order.append("a")
    b.callback = lambda: order.append("b")
    del target
    assert order == ["b", "a"]


def test_weak_reference_refusals():
    with pytest.raises(TypeError, match="^VellPythonWeakRef expects IWeakObject support$"):
        vell.VellPythonWeakRef(fx.VellTestMethods())  # counted without weak support
    with pytest.raises(TypeError, match=r"^Could not match argument 0 to expected type: IRoot \| None\.$"):
        vell.VellPythonWeakRef(5)
    with pytest.raises(TypeError, match=r"^Function expects 1 arguments\.$"):
        vell.VellPythonWeakRef()
    w = vell.VellPythonWeakRef(None)
    with pytest.raises(AttributeError, match="^Python property 'object' is not settable$"):
        w.object = None


def test_callback_must_be_callable_or_none():
    w = vell.VellPythonWeakRef(None)
    with pytest.raises(TypeError) as info:
        w.callback = 5
    assert str(info.value) == "callback must be callable or None" and w.callback is None
    w.callback = boom
    assert w.callback is boom
    w.callback = None
    assert w.callback is None
    member = vell.GetClassInfo()["VellPythonWeakRef"][2]["callback"]
    assert (member["type"], member["editflags"]) == (11, 3)


def test_failing_death_callback_is_reported_where_it_happens():
    target = fx.VellTestAllTypes()
    w = vell.VellPythonWeakRef(target)
    w.callback = boom
    errors = fx.ErrorCount()
    del target  # the object is still destroyed
    assert w.object is None
    assert fx.ErrorCount() == errors + 1 and "ValueError: boom" in fx.LastLoggedError()
    assert sys.exc_info() == (None, None, None)


def test_weak_reference_dies_before_its_target():
    target = fx.VellTestAllTypes()
    w = vell.VellPythonWeakRef(target)
    del w
    del target  # must not touch the dead weak reference


KEEP = []


def raise_while_releasing():
    target = fx.VellTestAllTypes()
    w = vell.VellPythonWeakRef(target)
    w.callback = boom
    KEEP.append(w)
    raise KeyError("outer")  # target dies while this error is pending


def test_release_during_unwinding_keeps_the_pending_error():
    errors = fx.ErrorCount()
    with pytest.raises(KeyError, match="outer"):
        raise_while_releasing()
    assert KEEP.pop().object is None
    assert fx.ErrorCount() == errors + 1  # the callback's own error was reported, not raised


# ---- errors that cannot propagate reach the person -------------------------------------

FAILING_DEATH_CALLBACK = ("import vell, vell_testfixtures as fx\n"
                          "def boom():\n    raise ValueError('boom')\n"
                          "t = fx.VellTestAllTypes()\nw = vell.VellPythonWeakRef(t)\nw.callback = boom\n"
                          "{before}del t\n")


def stderr_of(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ,
                          timeout=60, check=True).stderr


def test_plain_python_prints_a_failing_death_callback():
    err = stderr_of(FAILING_DEATH_CALLBACK.format(before=""))
    assert "[E] vell/Main:Traceback (most recent call last):" in err
    assert err.count("ValueError: boom") == 2  # the log's echo, then sys.unraisablehook


def test_the_echo_can_be_removed_as_the_docstring_says():
    assert "vell.RemovePlainModeEcho()" in vell.__doc__
    err = stderr_of(FAILING_DEATH_CALLBACK.format(before="vell.RemovePlainModeEcho()\n"))
    assert "[E] vell/" not in err and err.count("ValueError: boom") == 1  # the unraisable hook's


def test_errors_that_cannot_propagate_reach_the_unraisable_hook(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    target = fx.VellTestAllTypes()
    w = vell.VellPythonWeakRef(target)
    w.callback = boom
    del target  # a death callback
    assert fx.CallCallback(boom, 0) == EXCEPTION  # a script callback's status
    assert fx.CallCallback(boom, 1) == EXCEPTION  # muted: not reported anywhere
    assert [(u.exc_type, str(u.exc_value)) for u in seen] == [(ValueError, "boom")] * 2
    assert sys.exc_info() == (None, None, None)
