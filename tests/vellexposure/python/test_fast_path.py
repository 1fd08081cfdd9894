"""The common read and write (a per-class table keyed by the interned name) and the full chain
agree: every value-type case of test_values.py is run with an interned name, which takes the
fast path, and with names that miss it (built at run time; a str subclass, which the
interpreter never interns, so also setattr misses the table)."""
import sys

import pytest

import vell_testfixtures as fx
from test_values import REFUSALS, ROUND_TRIPS


class Name(str):
    """A str the interpreter does not intern: the name table never finds it."""


def interned(name):
    return sys.intern(name)


def built(name):
    return "".join(list(name))  # a fresh object; getattr does not intern it


def subclassed(name):
    return Name(name)


SPELLINGS = [interned, built, subclassed]


def outcome(action):
    try:
        got = action()
        return ("ok", got, type(got))
    except Exception as error:  # the class and the text must agree too
        return ("error", type(error), str(error))


def test_a_subclassed_name_is_not_interned():
    assert type(subclassed("i")) is Name and subclassed("i") == "i"


@pytest.mark.parametrize("name, value, expected", ROUND_TRIPS)
def test_round_trip_agrees(name, value, expected):
    results = []
    for spell in SPELLINGS:
        o = fx.VellTestAllTypes()
        setattr(o, spell(name), value)
        results.append(outcome(lambda: getattr(o, spell(name))))
    assert results[0] == ("ok", expected, type(expected))
    assert results[1:] == results[:1] * 2


@pytest.mark.parametrize("name, value, error, text", REFUSALS)
def test_refusal_agrees(name, value, error, text):
    results = []
    for spell in SPELLINGS:
        o = fx.VellTestAllTypes()
        results.append(outcome(lambda: setattr(o, spell(name), value)))
    assert results[0] == ("error", error, text)
    assert results[1:] == results[:1] * 2


@pytest.mark.parametrize("name", [n for n in fx.VellTestAllTypes().__members__ if not n.startswith("__")])
def test_every_member_read_agrees(name):
    o = fx.VellTestAllTypes()
    results = [outcome(lambda: getattr(o, spell(name))) for spell in SPELLINGS]
    assert results[1:] == results[:1] * 2


@pytest.mark.parametrize("name", ["Add", "EchoInt", "EchoString", "missing", "__typename__", "__doc__"])
def test_method_and_other_names_agree(name):
    o = fx.VellTestMethods()
    results = [outcome(lambda: getattr(o, spell(name))) for spell in SPELLINGS]
    assert results[1:] == results[:1] * 2


@pytest.mark.parametrize("name", ["_parent_i", "_parent_missing", "__typename__", "__members__"])
def test_prefixed_and_special_names_agree(name):
    o = fx.VellTestAllTypes()
    results = [outcome(lambda: getattr(o, spell(name))) for spell in SPELLINGS]
    assert results[1:] == results[:1] * 2


def test_a_bound_method_from_either_path_calls_the_same():
    o = fx.VellTestMethods()
    assert [getattr(o, spell("Add"))(2, 3) for spell in SPELLINGS] == [5, 5, 5]
