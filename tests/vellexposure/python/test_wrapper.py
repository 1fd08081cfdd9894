"""The wrapper type: identity, the cache, the read and write chains, special names, repr,
compare, hash, dir, GetID and dead wrappers."""
import functools
import gc
import operator
import random
import re
import sys

import pytest

import vell
import vell_testfixtures as fx


def test_one_wrapper_per_object_and_release_makes_a_new_one():
    owner = fx.VellTestAllTypes()
    first = owner.inner
    again = owner.inner
    assert first is again
    refs = sys.getrefcount(first)
    third = owner.inner
    assert sys.getrefcount(first) == refs + 1
    del first, again, third
    fresh = owner.inner
    assert isinstance(fresh, fx.VellTestInner)
    assert vell.GetID(fresh) == vell.GetID(owner.inner)


def test_objects_without_header_share_one_wrapper_through_the_map():
    assert fx.automatic is fx.automatic
    assert fx.automatic.__typename__ == "VellTestInner"


def test_wrappers_made_and_dropped_in_shuffled_orders_each_find_their_own_object():
    holder = vell.VellTestHelperAttributes()
    for number in range(600):
        item = vell.VellTestHelperAttributes()
        item.myInt = number
        holder.myVector.append(item)
    del item
    shuffle = random.Random(7).shuffle
    for _ in range(4):
        order = list(range(600))
        shuffle(order)
        held = {i: holder.myVector[i] for i in order[:400]}
        for i in order[:200]:
            del held[i]
        for i in range(600):
            wrapper = holder.myVector[i]
            assert wrapper.myInt == i
            assert i not in held or wrapper is held[i]
        del held, wrapper


def test_wrapper_holds_one_lock_and_keeps_the_object_alive():
    gc.collect()
    live = fx.LiveCount()
    o = fx.VellTestAllTypes()
    assert fx.LiveCount() == live + 1
    assert fx.LockCount(o) == 1
    inner = o.inner  # the embedded object locks its owner
    assert fx.LockCount(o) == 2
    del o
    gc.collect()
    assert fx.LiveCount() == live + 1
    del inner
    assert fx.LiveCount() == live


def test_wrapper_cache_holds_at_most_100_blocks():
    objects = [fx.VellTestInner() for _ in range(150)]
    del objects
    assert fx.WrapperCacheCount() == 100
    # A recycled block serves any class and comes back with a fresh head.
    o = fx.VellTestMethods()
    assert fx.WrapperCacheCount() == 99
    assert type(o) is fx.VellTestMethods and sys.getrefcount(o) == 2
    assert o.Add(1, 2) == 3


def test_special_names():
    o = fx.VellTestAllTypes()
    assert o.__doc__ == "A member of every value type"
    assert fx.VellTestProps().__doc__ == ""
    assert o.__typename__ == "VellTestAllTypes"
    assert o.__velltype__ == "vell_testfixtures.VellTestAllTypes"
    members = o.__members__
    assert members[:6] == ["__doc__", "__typename__", "__velltype__", "__members__", "__methods__", "__iroot__"]
    assert "i" in members and "notified" in members and "hidden" not in members
    assert "__klass__" not in members
    assert fx.VellTestMethods().__methods__[:2] == ["EchoFloat", "EchoDouble"]
    assert type(o.__iroot__).__name__ == "PyCapsule"
    with pytest.raises(AttributeError, match="^__klass__$"):
        o.__klass__


def test_derived_class_shadows_parent_member_and_inherits_methods():
    d = fx.VellTestDerived()
    assert d.value == 77  # the derived member comes first
    assert d.computed == 0  # parent property
    members = d.__members__
    assert members.index("value") < members.index("computed")
    assert "LastHook" in d.__methods__


def test_bound_methods():
    m = fx.VellTestMethods()
    add = m.Add
    assert add.__self__ is m and add.__name__ == "Add" and add.__doc__ == "Add"
    assert add(20, 22) == 42
    assert add == m.Add and add != m.Optional and hash(add) == hash(m.Add)
    assert repr(add).startswith("<built-in method Add of vell_testfixtures.VellTestMethods object at ")
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        add(1, b=2)
    # Released bound methods are recycled: a long chain of calls creates no garbage.
    results = [m.Add(i, 1) for i in range(200)]
    assert results[-1] == 200


def test_methods_reached_through_the_type_call_as_bound_ones_do():
    m = fx.VellTestMethods()
    assert type(m).Add(m, 20, 22) == 42 and type(m).__dict__["Add"].__get__(m)(1, 2) == 3
    assert object.__getattribute__(m, "Add")(2, 3) == 5
    with pytest.raises(TypeError, match="^descriptor 'Add' for 'vell_testfixtures.VellTestMethods' "
                                        "objects doesn't apply to a 'int' object$"):
        type(m).Add(5, 1, 2)
    with pytest.raises(TypeError, match="needs an argument"):
        type(m).Add()
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        type(m).Add(m, 1, b=2)


def test_names_the_chain_refuses_come_from_the_type():
    owner = fx.VellTestAllTypes()
    objects = [vell.List(), vell.Dict(), owner, owner.inner, fx.VellTestProps(), fx.VellTestNumber()]
    for o in objects:
        assert o.__class__ is type(o)
        assert o.__eq__(o) is True and o.__hash__() == hash(o) and o.__repr__() == repr(o)
    # A class's own __getattr__ still answers what it answers; what it refuses comes from the type.
    assert fx.VellTestProps().anything == ("getattr", ("anything",))
    with pytest.raises(AttributeError, match="^__nothing__$"):
        fx.VellTestProps().__nothing__
    with pytest.raises(AttributeError, match="^nothing$"):
        owner.nothing  # still the name alone
    assert owner.__doc__ == "A member of every value type"  # the chain answers first
    items = vell.List()
    items.append(vell.List())
    assert items.__len__() == 1 and items.__getitem__(0) is items[0]
    assert [x for x in items.__iter__()] == [items[0]]
    d, value = vell.Dict(), vell.List()
    d.__setitem__("k", value)
    assert d["k"] is value and d.__getitem__("k") is value and d.__len__() == 1
    dispatch = functools.singledispatch(lambda x: "other")
    dispatch.register(vell.List)(lambda x: "list")
    assert (dispatch(vell.List()), dispatch(owner)) == ("list", "other")


@pytest.mark.parametrize("operation, ours_first, foreign_first", [
    (operator.add, 9, 9), (operator.sub, 3, -3), (operator.mul, 18, 18),
    (operator.truediv, 2.0, 0.5),
])
def test_number_protocol_converts_a_foreign_operand_on_either_side(operation, ours_first,
                                                                    foreign_first):
    a = fx.VellTestNumber()
    a.value = 6
    assert (operation(a, 3), operation(3, a)) == (ours_first, foreign_first)
    for refused in ((a, "x"), ("x", a)):  # what Coerce refuses stays refused, on either side
        with pytest.raises(TypeError):
            operation(*refused)


def test_read_chain_order_ipythonmethods_before_tables():
    p = fx.VellTestPyMethods()
    assert p.member == "from IPythonMethods"  # answered before the member table
    assert p.dynamic == 0
    p.dynamic = 12
    assert p.dynamic == 12
    # Refused without a Python error: still an exception, never a silent failure.
    with pytest.raises(AttributeError, match="^dynamic$"):
        p.dynamic = "x"
    assert repr(p) == "<custom repr>"
    releases = fx.WrapperReleases()
    del p
    assert fx.WrapperReleases() == releases + 1


@pytest.mark.parametrize("action, text", [
    (lambda: fx.VellTestPyMethods().silent, "silent read failed"),
    (lambda: fx.VellTestProps().quiet, "quiet failure"),
    (lambda: setattr(fx.VellTestProps(), "quiet", 1), "quiet failure"),
])
def test_native_answers_failing_without_a_python_error_raise_the_logged_error(action, text):
    with pytest.raises(vell.error, match="^" + text + "$"):
        action()


def test_parent_and_nosetattr_prefixes():
    o = fx.VellTestAllTypes()
    o._parent_i = 4
    assert o._parent_i == 4 and o.i == 4
    o._nosetattr_i = 5
    assert o.i == 5
    # "_parent_" is only tested first: after "_nosetattr_" it is part of the name.
    with pytest.raises(AttributeError, match="^_parent_i$"):
        o._nosetattr__parent_i = 1


def test_class_getattr_setattr_delattr_fallbacks():
    p = fx.VellTestProps()
    assert p.whatever == ("getattr", ("whatever",))
    p.whatever = 3
    assert p.LastHook() == "setattr"
    del p.whatever
    assert p.LastHook() == "delattr"


@pytest.mark.parametrize(
    "action, error, text",
    [
        (lambda o: setattr(o, "readOnly", 1), AttributeError, "Python property 'readOnly' is read-only"),
        (lambda o: delattr(o, "i"), AttributeError, "Can't delete vell attribute i"),
        (lambda o: o.unknown, AttributeError, "unknown"),
        (lambda o: setattr(o, "unknown", 1), AttributeError, "unknown"),
        (lambda o: setattr(o, "hidden", 1), AttributeError, "hidden"),
        (lambda o: setattr(o, "__klass__", object), AttributeError,
         "Can't set attribute __klass__ on a automatic vell object"),
    ],
)
def test_write_and_read_errors(action, error, text):
    o = fx.VellTestAllTypes() if text != "Can't set attribute __klass__ on a automatic vell object" else fx.automatic
    with pytest.raises(error) as info:
        action(o)
    assert str(info.value).strip("'") == text


@pytest.mark.parametrize(
    "action, text",
    [
        (lambda p: setattr(p, "noset", 1), "Python property 'noset' is not settable"),
        (lambda p: p.noget, "Python property 'noget' is not gettable"),
        (lambda p: delattr(p, "computed"), "Can't delete vell attribute computed"),
    ],
)
def test_property_errors(action, text):
    with pytest.raises(AttributeError, match="^" + re.escape(text) + "$"):
        action(fx.VellTestProps())


def test_names_with_nul_or_surrogates_name_nothing():
    o = fx.VellTestAllTypes()
    with pytest.raises(AttributeError):
        getattr(o, "i\0tail")
    with pytest.raises(AttributeError):
        setattr(o, "i\0tail", 1)
    with pytest.raises(UnicodeEncodeError):
        getattr(o, "\ud800")
    assert o.i == 0


@pytest.mark.parametrize("cls", [fx.VellTestAllTypes, fx.VellTestPyMethods, fx.VellTestProps])
@pytest.mark.parametrize("call", [
    lambda o: type(o).__setattr__(o, None, 1),
    lambda o: type(o).__getattribute__(o, b"i"),
    lambda o: type(o).__delattr__(o, 5),
])
def test_non_string_attribute_name_is_refused(cls, call):
    o = cls()
    with pytest.raises(TypeError) as info:
        call(o)
    assert str(info.value) == "attribute name must be string"


def test_properties_read_and_write():
    p = fx.VellTestProps()
    p.value = 21
    assert p.computed == 42 and p.noset == 42
    p.computed = 10
    assert p.value == 5
    p.noget = 8
    assert p.value == 4
    with pytest.raises(TypeError, match="computed wants an int"):
        p.computed = "x"


@pytest.mark.parametrize("cls, name", [(fx.VellTestPyMethods, "dynamic"), (fx.VellTestProps, "computed")])
@pytest.mark.parametrize("value", [2**100, -2**100, 2**40])
def test_native_setters_refuse_ints_beyond_32_bits(cls, name, value):
    o = cls()
    with pytest.raises(OverflowError, match=f"^{name} does not fit 32 bits$"):
        setattr(o, name, value)
    assert getattr(o, name) == 0


@pytest.mark.parametrize("action", [
    lambda o: getattr(o, "value"),
    lambda o: setattr(o, "value", 1),
    lambda o: o.Call(),
])
def test_success_with_a_pending_error_is_caught_at_the_boundary(action):
    # Python itself sees the error only later (here: the builtin's own result check); debug builds
    # of the binding assert at the boundary the native answer came through.
    errors = fx.ErrorCount()
    with pytest.raises(SystemError):
        action(fx.VellTestPendingError())
    if fx.DEBUG_BUILD:
        assert fx.ErrorCount() == errors + 1
        assert "'success reported with a Python error pending'" in fx.LastLoggedError()


def test_notify_member_refusal():
    o = fx.VellTestAllTypes()
    o.notified = 3
    assert o.notifications == 1
    with pytest.raises(AttributeError, match="^notified$"):
        o.notified = 13
    o.i = 1  # not a notify member
    assert o.notifications == 2


def test_repr_str_and_user_repr():
    o = fx.VellTestAllTypes()
    assert re.fullmatch(r"<VellWrapper: vell_testfixtures\.VellTestAllTypes \([0-9A-F]{16}\)>", repr(o))
    assert str(o) == repr(o)
    d = fx.VellTestDerived()
    assert repr(d) == "derived repr" and str(d) == "derived str"


def test_compare_and_hash():
    owner = fx.VellTestAllTypes()
    a, b = owner.inner, fx.VellTestInner()
    assert a == owner.inner and a != b and not (a == b)
    assert a != 5 and not (a == None)  # noqa: E711
    with pytest.raises(TypeError):
        a < b
    assert hash(a) == vell.GetID(a)  # addresses below the top bit hash to themselves
    assert len({a, owner.inner, b}) == 2


def test_dir_lists_members_and_methods():
    names = dir(fx.VellTestMethods())
    assert "Add" in names and "__members__" in names
    assert "i" in dir(fx.VellTestAllTypes())


def test_get_id():
    o = fx.VellTestAllTypes()
    assert vell.GetID(o) == vell.GetID(o) and isinstance(vell.GetID(o), int)
    for bad in (3, None, object()):
        with pytest.raises(vell.error, match="^Expected a vell object$"):
            vell.GetID(bad)
    with pytest.raises(TypeError):
        vell.GetID()


def test_dead_wrapper_refuses_everything():
    o = fx.VellTestAllTypes()
    errors = fx.ErrorCount()
    fx.KillObject(o)
    assert fx.ErrorCount() == errors + 1
    assert re.fullmatch(r"VellWrapper::Destroy called on an object with \d+ Python references", fx.LastLoggedError())
    dead = "^The Vell object is no longer valid, i.e. NULL$"
    for action in (lambda: o.i, lambda: setattr(o, "i", 1), lambda: repr(o), lambda: str(o), lambda: dir(o)):
        with pytest.raises(RuntimeError, match=dead):
            action()
    with pytest.raises(vell.error):
        vell.GetID(o)
    assert o != o
    hash(o)
    del o


def test_wrapper_refuses_once_its_object_has_begun_to_die():
    o = fx.VellTestAllTypes()
    seen = []

    class ReleasedWithTheObject:
        def __del__(self):  # runs while the object's members are released
            for action in (lambda: setattr(o, "inner", o), lambda: o.i, lambda: repr(o)):
                try:
                    action()
                except RuntimeError as e:
                    seen.append(str(e))

    o.py = ReleasedWithTheObject()
    fx.KillObject(o)
    assert seen == ["The Vell object is no longer valid, i.e. NULL"] * 3


class Killer:
    """A value whose conversion releases the last lock of the object it is being stored into."""

    def __init__(self, victim):
        self.victim, self.alive_after_kill = victim, None

    def kill(self):
        fx.KillObject(self.victim)
        self.alive_after_kill = self.victim.__typename__  # the operation still holds it

    def __len__(self):
        self.kill()
        return 2

    def __getitem__(self, i):
        return 1.0

    def __str__(self):
        self.kill()
        return "text"


@pytest.mark.parametrize("cls, operation", [
    (fx.VellTestAllTypes, lambda o, value: setattr(o, "vec", value)),
    (fx.VellTestAllTypes, lambda o, value: setattr(o, "ws", value)),
    (fx.VellTestMethods, lambda o, value: o.Store(value)),
])
def test_an_operation_holds_its_object_while_python_code_runs(cls, operation):
    victim = cls()
    killer = Killer(victim)
    errors = fx.ErrorCount()
    operation(victim, killer)
    assert killer.alive_after_kill == cls.__name__
    assert fx.ErrorCount() == errors + 1  # it died when the operation let go, under its wrapper
    with pytest.raises(RuntimeError, match="^The Vell object is no longer valid, i.e. NULL$"):
        victim.__typename__


def test_methods_bound_before_the_object_died_refuse_to_run():
    typed, plain = fx.VellTestMethods(), fx.VellTestProps()
    add, last_hook = typed.Add, plain.LastHook
    fx.KillObject(typed)
    fx.KillObject(plain)
    for call in (lambda: add(1, 2), last_hook):
        with pytest.raises(RuntimeError, match="^The Vell object is no longer valid, i.e. NULL$"):
            call()


def test_creation_from_python():
    with pytest.raises(TypeError, match="not registered"):
        fx.VellTestUnregistered()
    w = vell.VellPythonWeakRef(fx.VellTestAllTypes())
    assert w.object is None  # the temporary died at once


def test_class_types_derive_from_the_common_type():
    common = fx.VellTestAllTypes.__base__
    assert common.__name__ == "VellWrapper" and common.__module__ == "vell"
    assert fx.VellTestMethods.__base__ is common and vell.VellPythonWeakRef.__base__ is common
    with pytest.raises(TypeError):
        class Sub(fx.VellTestAllTypes):
            pass


def test_type_set_up_follows_the_first_protocol_interface():
    plain, numeric, list_ = 0, 1, 2
    assert fx.TypeSetups() == {"VellTestListFirst": list_, "VellTestNumericFirst": numeric,
                               "VellTestAllTypes": plain}
