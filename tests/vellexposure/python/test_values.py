"""Member value types: read, write, compare, copy and refusal of every code, and a table of
wrong-typed values against every member and every parameter type (run under ASan too)."""
import math

import pytest

import vell
import vell_testfixtures as fx

TO_PYTHON_REFUSED = "Error converting type from vell to python."


def generic(name, code, value):
    return f"{name} is type {code}, got {type(value).__name__}"


def fresh():
    return fx.VellTestAllTypes()


# (member, value written, value read back)
ROUND_TRIPS = [
    ("i", -7, -7),
    ("i", True, 1),
    ("f", 1.5, 1.5),
    ("f", 2, 2.0),
    ("f", 3.4028235e38, 3.4028234663852886e38),  # rounds to the largest float
    ("f", float("-inf"), float("-inf")),
    ("d", 0.1, 0.1),
    ("b", True, True),
    ("b", 0, False),
    ("fixed", "abc", "abc"),
    ("fixed", "", ""),
    ("fixed", b"ab", "ab"),  # bytes are text too
    ("s", "text \xe9", "text \xe9"),
    ("s2", "other", "other"),
    ("s", b"bytes \xc3\xa9", "bytes \xe9"),
    ("s2", b"\xff", "\udcff"),  # an undecodable byte survives the round trip
    ("i64", 2**62, 2**62),
    ("i64", -5, -5),
    ("py", [1, 2], [1, 2]),
    ("py", None, None),
    ("ws", "wide \u20ac", "wide \u20ac"),
    ("ws", 5, "5"),
    ("ws2", b"bytes", "bytes"),
    ("vec", (1, 2, 3), (1.0, 2.0, 3.0)),
    ("vec", (4,), (4.0, 0.0, 0.0)),
    ("matrix", ((1, 2, 3, 4),) * 4, ((1.0, 2.0, 3.0, 4.0),) * 4),
    ("std", "with\0nul", "with\0nul"),
    ("wstd", "cut\0here", "cut"),
    ("u8", 300, 44),
    ("u8", True, 1),
    ("i16", -1, 65535),
    ("i16", 70000, 4464),
    ("callback", None, None),
    ("shared", "pooled", "pooled"),
    ("shared", b"raw", "raw"),
]


@pytest.mark.parametrize("name, value, expected", ROUND_TRIPS)
def test_round_trip(name, value, expected):
    o = fresh()
    setattr(o, name, value)
    got = getattr(o, name)
    assert got == expected and type(got) is type(expected)


def test_defaults_read():
    o = fresh()
    assert (o.s, o.s2, o.ws, o.ws2, o.py, o.ref, o.weak) == ("", "", "", "", None, None, None)
    assert o.matrix12 == ()
    assert o.shared == ""


# (member, value, error class, message)
REFUSALS = [
    ("i", "1", TypeError, generic("i", 1, "1")),
    ("i", 2**31, OverflowError, generic("i", 1, 0)),
    ("i", 1.0, TypeError, generic("i", 1, 1.0)),
    ("i", object(), TypeError, generic("i", 1, object())),  # smaller than an int: its type first
    ("f", True, TypeError, generic("f", 2, True)),
    ("f", 1e300, OverflowError, generic("f", 2, 1e300)),  # beyond float's range
    ("f", -3.5e38, OverflowError, generic("f", 2, 1.0)),
    ("f", 10**39, OverflowError, generic("f", 2, 0)),
    ("d", "x", TypeError, generic("d", 3, "x")),
    ("b", 1.0, TypeError, generic("b", 4, 1.0)),
    ("fixed", "abcd", OverflowError, "String is too large"),
    ("fixed", b"abcd", OverflowError, "String is too large"),
    ("fixed", 5, TypeError, generic("fixed", 7, 5)),
    ("s", 1.5, TypeError, generic("s", 8, 1.5)),
    ("s2", 5, TypeError, generic("s2", 12, 5)),
    ("i64", 2**63, OverflowError, generic("i64", 9, 0)),
    ("i64", 1.0, TypeError, generic("i64", 9, 1.0)),
    ("pykind", 1, TypeError, generic("pykind", 10, 1)),
    ("vec", (1, 2, 3, 4), TypeError, "vec can only be assigned to with a sequence of maximum 3 numbers"),
    ("vec", (1e300,), TypeError, "vec can only be assigned to with a sequence of maximum 3 numbers"),
    ("matrix", ((1, 2, 3, 4),) * 3, TypeError, "matrix can only be assigned to with a sequence of float sequences"),
    ("doubles", (1, 2, 3), TypeError, "doubles can only be assigned to with a sequence of maximum 2 numbers"),
    ("floats", "ab", TypeError, "floats can only be assigned to with a sequence of maximum 2 numbers"),
    ("reserved20", 1, TypeError, generic("reserved20", 20, 1)),
    ("reserved22", 1, TypeError, generic("reserved22", 22, 1)),
    ("custom", 1, TypeError, generic("custom", 25, 1)),
    ("std", 5, TypeError, generic("std", 23, 5)),
    ("wstd", None, TypeError, generic("wstd", 24, None)),
    ("u8", 1.5, TypeError, generic("u8", 31, 1.5)),
    ("i16", "1", TypeError, generic("i16", 32, "1")),
    ("callback", 5, TypeError, "Could not match argument 0 to expected type: function expected."),
    ("ref", 5, TypeError, "Value ain't IRoot object"),
    ("inner", 5, TypeError, "Value ain't IRoot object"),
    ("weak", 5, TypeError, "Value is not an IRoot object"),
    ("unused26", 1, TypeError, generic("unused26", 26, 1)),  # a code without a handler record
]


@pytest.mark.parametrize("name, value, error, text", REFUSALS)
def test_refusal_keeps_the_old_value(name, value, error, text):
    o = fresh()
    before = getattr(o, name, None) if name not in ("pykind", "reserved20", "reserved22", "custom", "doubles",
                                                    "floats", "unused26") else None
    with pytest.raises(error) as info:
        setattr(o, name, value)
    assert str(info.value) == text and type(info.value) is error
    if before is not None:
        assert getattr(o, name) == before


def test_shared_string_is_set_even_when_refused():
    o = fresh()
    o.shared = "kept?"
    with pytest.raises(TypeError, match=generic("shared", 34, 5)):
        o.shared = 5
    assert o.shared == ""


def test_array_elements_before_a_bad_one_stay_written():
    o = fresh()
    with pytest.raises(TypeError):
        o.vec = (9, "x")
    assert o.vec == (9.0, 0.0, 0.0)


@pytest.mark.parametrize("name", ["doubles", "floats", "pykind", "reserved20", "reserved22", "custom"])
def test_to_python_refused(name):
    with pytest.raises(TypeError, match="^" + TO_PYTHON_REFUSED + "$"):
        getattr(fresh(), name)


def test_code_without_a_handler_record_is_refused_both_ways():
    o = fresh()
    with pytest.raises(TypeError, match=r"^unused26 has no value type handler \(type 26\)$"):
        o.unused26


def test_handler_table_has_no_record_for_codes_18_19_and_26_to_30():
    missing = {18, 19, 26, 27, 28, 29, 30}
    assert [c for c in range(-1, 36) if not fx.HasVarHandler(c)] == [-1] + sorted(missing) + [35]


def test_float_and_double_tolerance():
    a, b = fresh(), fresh()
    a.f, b.f = 1.0, 1.0000005
    assert fx.CompareMember(a, b, "f")
    b.f = 1.000002
    assert not fx.CompareMember(a, b, "f")
    a.d, b.d = 1.0, 1.0 + 5e-13
    assert fx.CompareMember(a, b, "d")
    b.d = 1.0 + 5e-12
    assert not fx.CompareMember(a, b, "d")
    a.vec, b.vec = (1, 2, 3), (1, 2, 3.0000001)
    assert fx.CompareMember(a, b, "vec")
    b.vec = (1, 2.1, 3)
    assert not fx.CompareMember(a, b, "vec")


@pytest.mark.parametrize("name, value, equal", [
    ("i", 3, True), ("b", True, True), ("i64", 2**40, True), ("u8", 9, True), ("i16", 9, True),
    ("fixed", "ab", True), ("s", "x", True), ("s2", "x", True), ("ws", "x", True), ("ws2", "x", True),
    ("std", "x", True), ("wstd", "x", True), ("shared", "x", True),
    ("py", 1, False), ("doubles", (1,), False), ("floats", (1,), False), ("callback", None, False),
    ("reserved20", None, False), ("custom", None, False), ("inner", None, False), ("weak", None, False),
])
def test_compare(name, value, equal):
    a, b = fresh(), fresh()
    if value is not None:
        setattr(a, name, value)
        setattr(b, name, value)
    assert fx.CompareMember(a, b, name) is equal


def test_text_compare_on_null_and_set_pointers():
    a, b = fresh(), fresh()
    assert fx.CompareMember(a, b, "s")  # both null
    a.s = ""
    assert not fx.CompareMember(a, b, "s")  # one null


def test_object_reference_compare_and_interface_check():
    a, b, target = fresh(), fresh(), fresh()
    a.ref = target
    assert not fx.CompareMember(a, b, "ref")
    b.ref = target
    assert fx.CompareMember(a, b, "ref")
    assert a.ref is target
    a.thing = target  # offers ITestThing
    assert a.thing is target
    with pytest.raises(TypeError, match="^value lacks the correct interface$"):
        a.thing = fx.VellTestInner()
    assert a.thing is target
    with pytest.raises(TypeError, match="^value lacks the correct interface$"):
        a.nobody = target
    a.ref = None
    assert a.ref is None


def test_object_reference_holds_a_lock():
    a, target = fresh(), fresh()
    a.ref = target
    assert fx.LockCount(target) == 2
    a.ref = None
    assert fx.LockCount(target) == 1


def test_weak_reference_member():
    a, target = fresh(), fresh()
    a.weak = target
    assert a.weak is target and fx.LockCount(target) == 1
    a.weakThing = target
    with pytest.raises(TypeError, match="^value lacks the correct interface$"):
        a.weakThing = fx.VellTestInner()
    del target
    assert a.weak is None and a.weakThing is None
    a.weak = None
    assert a.weak is None


def test_embedded_object_reads_as_its_wrapper_and_keeps_the_owner():
    o = fresh()
    inner = o.inner
    inner.value = 9
    assert o.inner.value == 9
    assert inner.__typename__ == "VellTestInner"


@pytest.mark.parametrize("name, value, copied", [
    ("i", 5, True), ("f", 2.5, True), ("s", "dup", True), ("ws", "dup", True), ("std", "dup", True),
    ("fixed", "xy", True), ("vec", (1, 2, 3), True), ("py", {"k": 1}, True), ("shared", "dup", True),
    ("u8", 7, True), ("i64", 99, True),
])
def test_copy_plain_values(name, value, copied):
    dst, src = fresh(), fresh()
    setattr(src, name, value)
    assert fx.CopyMember(dst, src, name) is copied
    assert getattr(dst, name) == getattr(src, name)


@pytest.mark.parametrize("name", ["pykind", "reserved20", "reserved22", "custom", "callback"])
def test_copy_refused(name):
    errors = fx.ErrorCount()
    assert fx.CopyMember(fresh(), fresh(), name) is False
    assert fx.ErrorCount() == errors + 1
    assert fx.LastLoggedError() == "Cannot copy variable type"


def test_copy_weak_reference_points_at_the_same_target():
    dst, src, target = fresh(), fresh(), fresh()
    src.weak = target
    assert fx.CopyMember(dst, src, "weak")
    assert dst.weak is target


def test_copy_of_null_reference_leaves_destination_null():
    dst, src = fresh(), fresh()
    dst.ref = fresh()
    assert fx.CopyMember(dst, src, "ref")
    assert dst.ref is None


def test_copy_of_null_heap_string_gives_null():
    dst, src = fresh(), fresh()
    dst.s = "old"
    assert fx.CopyMember(dst, src, "s")
    assert dst.s == "" and fx.CompareMember(dst, src, "s")


def test_refused_conversions_are_logged():
    errors = fx.ErrorCount()
    with pytest.raises(TypeError):
        fresh().doubles
    assert fx.ErrorCount() == errors + 1 and fx.LastLoggedError() == TO_PYTHON_REFUSED
    with pytest.raises(TypeError):
        fresh().custom = 1
    assert fx.LastLoggedError() == "Error converting type from vell from python."


# ---- bad input never crashes ------------------------------------------------------------

class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")


class RaisingFloat:
    def __float__(self):
        raise ValueError("no float")


class RaisingStr:
    def __str__(self):
        raise ValueError("no str")


class RaisingSequence:
    def __len__(self):
        raise ValueError("no len")

    def __getitem__(self, i):
        raise ValueError("no item")


class LyingSequence:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise IndexError(i)


def dead_wrapper():
    o = fx.VellTestAllTypes()
    fx.KillObject(o)
    return o


# Factories, so that pytest never inspects a dead wrapper itself (every attribute read of one
# raises RuntimeError, even isinstance's look at __class__).
BAD_VALUES = {
    "None": lambda: None, "huge": lambda: 2**100, "-huge": lambda: -2**100, "2**64": lambda: 2**64,
    "-1": lambda: -1, "nan": lambda: float("nan"), "inf": lambda: float("inf"), "-inf": lambda: -float("inf"),
    "bytes": lambda: b"bytes", "nul bytes": lambda: b"\0" * 64, "long str": lambda: "x" * 10000,
    "surrogate": lambda: "\udcff", "raising __index__": RaisingIndex, "raising __float__": RaisingFloat,
    "raising __str__": RaisingStr, "raising sequence": RaisingSequence, "lying sequence": LyingSequence,
    "object": object, "5-tuple": lambda: (1, 2, 3, 4, 5), "ragged rows": lambda: ((1, 2), (3,)),
    "nan matrix": lambda: [[float("nan")] * 4] * 4, "dict": lambda: {"k": 1}, "dead wrapper": dead_wrapper,
    "other class": fx.VellTestInner, "function": lambda: (lambda: None), "bool": lambda: True,
}
MEMBERS = [n for n in fresh().__members__ if not n.startswith("__")]
BAD_IDS = list(BAD_VALUES)


@pytest.mark.parametrize("kind", BAD_IDS)
def test_wrong_typed_values_against_every_member(kind):
    value = BAD_VALUES[kind]()
    o = fresh()
    for name in MEMBERS:
        try:
            setattr(o, name, value)
        except (TypeError, OverflowError, ValueError, AttributeError, RuntimeError):
            pass
        try:
            getattr(o, name)
        except TypeError:
            pass


PARAMETER_METHODS = [n for n in fx.VellTestMethods().__methods__ if n.startswith("Echo")] + ["IsNone", "Add"]


@pytest.mark.parametrize("kind", BAD_IDS)
def test_wrong_typed_values_against_every_parameter_type(kind):
    value = BAD_VALUES[kind]()
    m = fx.VellTestMethods()
    for name in PARAMETER_METHODS:
        method = getattr(m, name)
        args = (value, value) if name == "Add" else (value,)
        try:
            method(*args)
        except (TypeError, OverflowError, ValueError):
            pass


@pytest.mark.parametrize("kind", BAD_IDS)
def test_wrong_typed_values_against_module_functions(kind):
    value = BAD_VALUES[kind]()
    for call in (lambda: vell.GetID(value), lambda: fx.Multiply(value, 1), lambda: fx.Greeting(value),
                 lambda: vell.VellPythonWeakRef(value), lambda: fx.Colors.GetNameFromValue(value)):
        try:
            call()
        except (TypeError, OverflowError, ValueError, AttributeError, vell.error):
            pass


def test_nan_is_stored_as_is():
    o = fresh()
    o.d = float("nan")
    assert math.isnan(o.d)
