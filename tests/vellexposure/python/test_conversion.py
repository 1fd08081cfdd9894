"""Argument extraction, return conversion, the argument-count rule and PyThunkLeave."""
import math
import os
import subprocess
import sys

import pytest

import vell
import vell_testfixtures as fx

m = fx.VellTestMethods()

MATRIX_TEXT = ("((float, float, float, float),(float, float, float, float),"
               "(float, float, float, float),(float, float, float, float))")


def arg_error(index, text):
    return f"Could not match argument {index} to expected type: {text}."


class IntSub(int):
    pass


class FloatSub(float):
    pass


# (method, value, expected result)
ACCEPTED = [
    ("EchoInt", True, 1),
    ("EchoInt", IntSub(7), 7),
    ("EchoInt", -2**31, -2**31),
    ("EchoBool", True, True),
    ("EchoBool", 0, False),
    ("EchoBool", 10**30, True),
    ("EchoFloat", 1, 1.0),
    ("EchoFloat", FloatSub(2.5), 2.5),
    ("EchoDouble", 0.1, 0.1),
    ("EchoUInt", -1, 2**32 - 1),
    ("EchoUInt", 2**32 - 1, 2**32 - 1),
    ("EchoUInt8", 255, 255),
    ("EchoUInt16", 300, 300),
    ("EchoInt64", -2**63, -2**63),
    ("EchoUInt64", 2**64 - 1, 2**64 - 1),
    ("EchoUInt64", -1, 2**64 - 1),
    ("EchoText", "h\xe9", "h\xe9"),
    ("EchoText", b"bytes", "bytes"),
    ("EchoString", "a\0b", "a\0b"),
    ("EchoString", b"a\0b", "a\0b"),
    ("EchoStringSize", "\xe9", "2"),
    ("EchoString", "\udcff", "\udcff"),  # an undecodable byte survives the round trip
    ("EchoWString", "cut\0here", "cut"),
    ("EchoWString", "\U0001f600", "\U0001f600"),
    ("EchoShared", "pooled", "pooled"),
    ("EchoVector3", (1, 2), (1.0, 2.0, 0.0)),  # the rest is left as it was
    ("EchoVector3", [1.5, 2, 3], (1.5, 2.0, 3.0)),
    ("EchoVector2", (), (0.0, 0.0)),
    ("EchoVector4", (1, 2, 3, 4), (1.0, 2.0, 3.0, 4.0)),
    ("EchoColor", (0.5,), (0.5, 0.0, 0.0, 0.0)),
    ("EchoQuaternion", (0, 0, 0, 1), (0.0, 0.0, 0.0, 1.0)),
    ("EchoVector2d", (0.1, 0.2), (0.1, 0.2)),
    ("EchoVector3d", (1, 2, 3), (1.0, 2.0, 3.0)),
    ("EchoVector4d", (1,), (1.0, 0.0, 0.0, 0.0)),
    ("EchoVector3i", (1, True, -3), (1, 1, -3)),
    ("EchoMatrix", ((1, 2, 3, 4),) * 4, ((1.0, 2.0, 3.0, 4.0),) * 4),
    ("EchoMatrix", ((1,), (2,), (3,), (4,)), ((1.0, 0, 0, 0), (2.0, 0, 0, 0), (3.0, 0, 0, 0), (4.0, 0, 0, 0))),
    ("EchoFloat", float("inf"), float("inf")),
    ("EchoFloat", -3.4028235e38, -3.4028234663852886e38),  # rounds to the largest float
]


@pytest.mark.parametrize("method, value, expected", ACCEPTED)
def test_accepted_values(method, value, expected):
    result = getattr(m, method)(value)
    assert result == expected and type(result) is type(expected)


# (method, value, error class, type text)
REFUSED = [
    ("EchoFloat", True, TypeError, "float"),
    ("EchoDouble", False, TypeError, "double"),
    ("EchoFloat", "1", TypeError, "float"),
    ("EchoFloat", 1e300, OverflowError, "float"),  # beyond float's range
    ("EchoFloat", -10**39, OverflowError, "float"),
    ("EchoDouble", IntSub(1), TypeError, "double"),
    ("EchoDouble", 10**400, TypeError, "double"),
    ("EchoInt", 1.0, TypeError, "int"),
    ("EchoInt", object(), TypeError, "int"),  # smaller than an int: its type first
    ("EchoInt", 2**31, OverflowError, "int"),
    ("EchoUInt", 2**32, OverflowError, "unsigned int"),
    ("EchoUInt8", 256, OverflowError, "uint8_t"),
    ("EchoUInt8", -1, OverflowError, "uint8_t"),
    ("EchoUInt16", 65536, OverflowError, "uint16_t"),
    ("EchoBool", None, TypeError, "bool"),
    ("EchoBool", 1.0, TypeError, "bool"),
    ("EchoInt64", 2**63, OverflowError, "int64_t"),
    ("EchoUInt64", 2**64, OverflowError, "uint64_t"),
    ("EchoUInt64", -2**63 - 1, OverflowError, "uint64_t"),
    ("EchoText", 5, TypeError, "string"),
    ("EchoString", None, TypeError, "string"),
    ("EchoWString", 5, TypeError, "wstring"),
    ("EchoShared", 5, TypeError, "string"),
    ("EchoMatrix", ((1, 2, 3, 4),) * 3, TypeError, MATRIX_TEXT),
    ("EchoMatrix", ((1, 2, 3, 4, 5),) * 4, TypeError, MATRIX_TEXT),
    ("EchoMatrix", 5, TypeError, MATRIX_TEXT),
    ("IsNone", 5, TypeError, "IRoot | None"),
]


@pytest.mark.parametrize("method, value, error, text", REFUSED)
def test_refused_values(method, value, error, text):
    with pytest.raises(error) as info:
        getattr(m, method)(value)
    assert str(info.value) == arg_error(0, text)
    assert type(info.value) is error


@pytest.mark.parametrize("method, value, count", [
    ("EchoVector3", (1, 2, 3, 4), 3),
    ("EchoVector2", (1, "x"), 2),
    ("EchoVector4d", 5, 4),
    ("EchoVector3i", (1, 2.0), 3),
    ("EchoQuaternion", "abcd", 4),
    ("EchoVector2", (1, 1e300), 2),  # beyond float's range
])
def test_sequence_refusals(method, value, count):
    with pytest.raises(TypeError) as info:
        getattr(m, method)(value)
    assert str(info.value) == (f"Could not match argument 0 to expected type: "
                               f"sequence of max {count} numbers expected.")


def test_argument_index_counts_from_zero():
    with pytest.raises(TypeError, match=r"^Could not match argument 1 to expected type: int\.$"):
        m.Add(1, "x")


def test_first_failing_argument_ends_the_call():
    with pytest.raises(TypeError, match="argument 0"):
        m.Add("x", "y")


@pytest.mark.parametrize("call, text", [
    (lambda: m.Optional(1, 2, 3), "Function expects 1 arguments (1 optional)."),
    (lambda: m.Optional(), "Function expects 2 arguments."),
    (lambda: m.Add(1), "Function expects 2 arguments."),
    (lambda: m.Nothing(1), "Function expects 0 arguments (0 optional)."),
    (lambda: fx.Multiply(1, 2, 3), "Function expects 2 arguments (0 optional)."),
])
def test_argument_count_texts(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_optional_parameter_takes_its_default():
    assert m.Optional(3) == 300
    assert m.Optional(3, 4) == 304


INT32_MAX, INT32_MIN = 2**31 - 1, -2**31


def test_fixture_arithmetic_at_the_ends_of_int32():
    assert m.Add(INT32_MAX, 1) == 2**31 and m.Add(INT32_MIN, -1) == -2**31 - 1
    assert m.Optional(INT32_MAX) == INT32_MAX * 100 and m.Optional(INT32_MIN, -1) == INT32_MIN * 100 - 1
    assert fx.Multiply(INT32_MIN, 1) == INT32_MIN
    with pytest.raises(RuntimeError, match="^Multiply: the product does not fit 32 bits$"):
        fx.Multiply(INT32_MAX, 2)
    p = fx.VellTestProps()
    p.value = INT32_MAX
    assert p.computed == 2 * INT32_MAX


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        m.Add(a=1, b=2)


def test_return_conversions():
    assert m.Nothing() is None
    assert m.EchoBool(1) is True
    assert m.EchoObject(m) is m
    assert m.Names() == ["a", "b\udce9"]
    assert m.WideNames() == ["x", "\xe9"]
    assert m.IsNone(None) == "None" and m.IsNone(m) == "object"
    inner = m.MakeInner(False)
    assert isinstance(inner, fx.VellTestInner)
    assert fx.LockCount(inner) == 1  # the result's own lock was released
    with pytest.raises(vell.error, match="^no inner for you$"):
        m.MakeInner(True)


def test_callback_argument():
    f = lambda: None  # noqa: E731
    assert m.EchoCallback(f) is f
    assert m.EchoCallback(None) is None
    with pytest.raises(TypeError) as info:
        m.EchoCallback(5)
    assert str(info.value) == "Could not match argument 0 to expected type: function expected."


def test_native_exception_becomes_python_error():
    with pytest.raises(RuntimeError, match="native exception"):
        m.Throws()


def test_thunk_leave_raises_the_last_logged_error():
    with pytest.raises(vell.error, match="^the native side failed$"):
        m.FailLogged("the native side failed")
    with pytest.raises(vell.error, match="^the native side failed$"):
        m.FailSilently()
    with pytest.raises(vell.error, match="^the native side failed$"):
        fx.ThunkLeaveNull()
    assert issubclass(vell.error, Exception)


@pytest.mark.parametrize("call", [
    lambda o: o.FailQuietly(),
    lambda o: type(o).FailQuietly(o),
    lambda o: object.__getattribute__(o, "FailQuietly")(),
], ids=["bound", "through the type", "through object"])
def test_hand_written_method_failing_quietly_raises_the_logged_error(call):
    with pytest.raises(vell.error, match="^quiet failure$"):
        call(fx.VellTestProps())


def test_thunk_leave_without_any_logged_error_says_unknown():
    code = ("import vell, vell_testfixtures as fx\n"
            "try:\n    fx.VellTestMethods().FailSilently()\n"
            "except vell.error as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.strip() == "Unknown error"


@pytest.mark.parametrize("code, error", [
    (1, IndexError), (2, KeyError), (3, AssertionError), (4, AttributeError), (5, EOFError), (6, OSError),
    (7, MemoryError), (8, OSError), (9, OverflowError), (10, RuntimeError), (11, TypeError), (0, ValueError),
    (12, ValueError), (-1, ValueError),
])
def test_exception_for_error_code(code, error):
    assert fx.ErrorForCode(code) is error


def test_float_nan_passes_through():
    assert math.isnan(m.EchoDouble(float("nan")))


def test_wide_string_round_trip():
    assert fx.Greeting("w\xf6rld") == "hello w\xf6rld"
