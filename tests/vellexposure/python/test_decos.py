"""Deco classes: a Python class attached to an object through __klass__, its variables, its
hooks in the read and write chains, its representation, and its copy."""
import builtins
import gc
import weakref

import pytest

import vell
import vell_testfixtures as fx


class Deco:
    __persistvars__ = ["hp"]
    __nonpersistvars__ = ["scratch"]
    __guid__ = "game.Deco"

    def Heal(self, amount):
        return (self.myInt, amount)


def attached(cls=Deco, obj=None):
    o = obj or vell.VellTestHelperAttributes()
    o.__klass__ = cls
    return o


@pytest.fixture
def create_instance():
    calls = []

    def create(guid, args):
        calls.append((guid, args[1]))
        args[0].__klass__ = Deco
        for k, v in args[1].items():
            setattr(args[0], k, v)

    builtins.CreateInstance = create
    yield calls
    del builtins.CreateInstance


def test_declared_variables_read_none_and_store_in_the_deco():
    o = attached()
    assert o.hp is None and o.scratch is None
    o.hp = 3
    assert o.__dict__ == {"hp": 3, "scratch": None}
    assert o.__class__ is Deco and o.__klass__ is Deco
    assert "__klass__" in o.__members__ and o.__members__[6] == "__klass__"


def test_unknown_names_go_to_the_variables_native_members_to_the_object():
    o = attached()
    o.extra = 1  # phase 1: no such member
    o.myInt = 5
    assert o.__dict__["extra"] == 1 and "myInt" not in o.__dict__
    assert o._parent_myInt == 5
    del o.extra
    assert "extra" not in o.__dict__
    with pytest.raises(AttributeError, match="^nothing$"):
        o.nothing


def test_methods_are_bound_to_the_wrapper_and_inherited():
    class Derived(Deco):
        pass

    o = attached(Derived)
    o.myInt = 4
    assert o.Heal(2) == (4, 2)
    assert o.Heal.__self__ is o
    # Nothing comes from object through the deco: the wrapper's own representation stays, and
    # what object has is the wrapper type's own (bound to it, not to the deco class).
    assert repr(o).startswith("<VellWrapper: vell.VellTestHelperAttributes")
    assert o.__init_subclass__.__self__ is type(o)


def test_setattr_takes_every_write_but_nosetattr():
    seen = []

    class Guarded(Deco):
        def __setattr__(self, name, value):
            seen.append((name, value))
            if name == "myInt":  # other writes are dropped
                self._nosetattr_myInt = value * 10

    o = attached(Guarded)
    o.myInt = 2
    o.hp = 1
    assert seen == [("myInt", 2), ("hp", 1)]
    assert o._parent_myInt == 20 and o.hp is None  # the hook wrote myInt only
    o._nosetattr_hp = 7
    assert seen == [("myInt", 2), ("hp", 1)] and o.hp == 7


def test_on_set_and_on_del_attr():
    seen = []

    class Told(Deco):
        def OnSetAttr(self, name, value):
            seen.append(("set", name, value))

        def OnDelAttr(self, name):
            seen.append(("del", name))

    o = attached(Told)
    o.myInt = 3
    o.hp = 4
    del o.hp
    assert seen == [("set", "myInt", 3), ("set", "hp", 4), ("del", "hp")]


def test_getattr_fallback_after_the_tables():
    class Fallback(Deco):
        def __getattr__(self, name):
            return "fallback:" + name

    o = attached(Fallback)
    assert o.myInt == 0 and o.whatever == "fallback:whatever"


def test_raising_hooks_raise():
    class Raising(Deco):
        def __getattr__(self, name):
            raise KeyError(name)

        def OnSetAttr(self, name, value):
            raise ValueError(name)

        def OnDelAttr(self, name):
            raise ValueError("del " + name)

    o = attached(Raising)
    with pytest.raises(KeyError):
        o.missing
    with pytest.raises(ValueError, match="myInt"):
        o.myInt = 1
    assert o._parent_myInt == 1  # stored before the hook refused
    with pytest.raises(ValueError, match="del hp"):
        del o.hp

    class RaisingSet(Deco):
        def __setattr__(self, name, value):
            raise RuntimeError(name)

    o.__klass__ = RaisingSet
    with pytest.raises(RuntimeError, match="myInt"):
        o.myInt = 2


@pytest.mark.parametrize("cls, missing", [
    (type("NoPersist", (), {"__nonpersistvars__": []}), "__persistvars__"),
    (type("NoNonPersist", (), {"__persistvars__": []}), "__nonpersistvars__"),
    (type("NotSequence", (), {"__persistvars__": 5, "__nonpersistvars__": []}), "__persistvars__"),
])
def test_both_declarations_are_required_and_the_old_deco_stays(cls, missing):
    o = attached()
    o.hp = 9
    with pytest.raises(TypeError, match=f"^{missing} undeclared or not sequence.$"):
        o.__klass__ = cls
    assert o.__klass__ is Deco and o.hp == 9
    with pytest.raises(TypeError):
        vell.VellTestHelperAttributes().__klass__ = None


def test_the_deco_outlives_its_wrapper_and_goes_with_the_object():
    holder = vell.VellTestHelperAttributes()
    holder.myVector.append(attached())
    holder.myVector[0].hp = 11
    gc.collect()
    assert holder.myVector[0].hp == 11  # a new wrapper, the same deco
    token = Deco()
    alive = weakref.ref(token)
    holder.myVector[0].token = token
    del token
    before = fx.DecoObjectCount()
    holder.myVector.removeAt(0)
    gc.collect()
    assert alive() is None and fx.DecoObjectCount() == before - 1


def test_repr_is_cut_at_160():
    o = attached()
    o.hp = "x" * 300
    text = repr(o)
    vars_text = repr(o.__dict__)[:160] + "... truncated}"
    assert text.endswith(f"<deco, guid:game.Deco vars:{vars_text}>>")
    o.hp = 1
    assert text != repr(o) and repr(o).endswith("<deco, guid:game.Deco vars:{'hp': 1, 'scratch': None}>>")
    o.__klass__ = type("NoGuid", (), {"__persistvars__": [], "__nonpersistvars__": []})
    assert repr(o).endswith("<deco, guid:none vars:{}>>")


def test_copy_recreates_the_deco_with_its_persistent_variables(create_instance):
    o = attached()
    o.hp, o.scratch, o.myInt = 5, "not kept", 2
    c = o.CloneTo()
    assert create_instance == [("game.Deco", {"hp": 5})]
    assert c.__klass__ is Deco and c.hp == 5 and c.scratch is None and c.myInt == 2


def test_a_deco_without_copy_is_left_out(create_instance):
    o = attached(type("Stay", (Deco,), {"__copytodeco__": False}))
    c = o.CloneTo()
    assert create_instance == [] and "__klass__" not in c.__members__
    o.__klass__ = type("NoGuid", (), {"__persistvars__": [], "__nonpersistvars__": []})
    c = o.CloneTo()
    assert create_instance == [] and "__klass__" not in c.__members__
    assert fx.LastLoggedError() == "__guid__ not set for copying deco class"


def test_a_failing_create_instance_fails_the_copy():
    o = attached()
    with pytest.raises(Exception):
        o.CloneTo()  # builtins has no CreateInstance

    def broken(guid, args):
        raise ValueError("no")

    builtins.CreateInstance = broken
    try:
        with pytest.raises(ValueError):
            o.CloneTo()
    finally:
        del builtins.CreateInstance


def test_deleting_klass():
    o = attached()
    del o.__klass__
    with pytest.raises(AttributeError):
        o.hp
    assert "__klass__" not in o.__members__


def test_only_python_functions_are_hooks():
    class Borrowed(Deco):
        __setattr__ = object.__setattr__  # not a Python function: no hook
        __getattr__ = len

    o = attached(Borrowed)
    o.myInt = 3
    assert o._parent_myInt == 3
    with pytest.raises(AttributeError):
        o.missing


def test_a_hook_that_takes_the_deco_away():
    class Leaving(Deco):
        def OnSetAttr(self, name, value):
            del self.__klass__

    o = attached(Leaving)
    o.hp = 1
    assert "__klass__" not in o.__members__
    o.__klass__ = type("Replacing", (Deco,), {"__setattr__": lambda self, n, v: setattr(
        self, "__klass__", Deco)})
    o.myInt = 5
    assert o.__klass__ is Deco and o._parent_myInt == 0
