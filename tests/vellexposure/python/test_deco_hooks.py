"""The wrapper's calls into an object's deco, seen through a recording fake of VellDecoHooks
(fixtures/FakeDecoHooks.cpp): the read order (deco before IPythonMethods, the fallback after
the tables, `_parent_` skipping the deco), the write phases 0 and 1 with the post-set result,
and a freed object leaving the deco list."""
import pytest

import vell_testfixtures as fx


@pytest.fixture(autouse=True)
def fake_deco():
    fx.FakeDecoInstall()
    fx.FakeDecoEvents()
    yield
    fx.FakeDecoRemove()
    fx.FakeDecoEvents()


def with_deco(cls=fx.VellTestAllTypes, **config):
    o = cls()
    o.__klass__ = config
    assert fx.FakeDecoEvents() == [("create",)]
    return o


def test_setting_and_reading_klass():
    config = {}
    o = with_deco(**config)
    assert o.__klass__ == config
    assert fx.FakeDecoEvents() == [("get", "__klass__"), ("klass",)]  # the deco is asked first
    assert "__klass__" in o.__members__


def test_the_deco_answers_before_ipythonmethods():
    o = with_deco(fx.VellTestPyMethods, get={"member": "from deco"})
    assert o.member == "from deco"
    assert fx.FakeDecoEvents() == [("get", "member")]


def test_ipythonmethods_answers_what_the_deco_does_not():
    o = with_deco(fx.VellTestPyMethods)
    assert o.member == "from IPythonMethods"
    assert fx.FakeDecoEvents() == [("get", "member")]


def test_the_deco_answers_before_the_tables():
    o = with_deco(get={"i": 42})
    o._parent_i = 7
    fx.FakeDecoEvents()
    assert o.i == 42
    assert fx.FakeDecoEvents() == [("get", "i")]


def test_the_fallback_comes_after_the_tables():
    o = with_deco(fallback={"i": 99, "extra": 5})
    assert o.i == 0
    assert fx.FakeDecoEvents() == [("get", "i")]
    assert o.extra == 5
    assert fx.FakeDecoEvents() == [("get", "extra"), ("fallback", "extra")]


def test_a_name_nobody_answers():
    o = with_deco()
    with pytest.raises(AttributeError, match="^nothing$"):
        o.nothing
    assert fx.FakeDecoEvents() == [("get", "nothing"), ("fallback", "nothing")]


def test_parent_prefix_skips_the_deco_on_read():
    o = with_deco(get={"i": 42}, fallback={"extra": 5})
    assert o._parent_i == 0
    with pytest.raises(AttributeError):
        o._parent_extra
    assert fx.FakeDecoEvents() == []


def test_write_phase_0_then_post_set():
    o = with_deco()
    o.i = 5
    assert fx.FakeDecoEvents() == [("preset", "i", 0, False), ("postset", "i")]
    assert o._parent_i == 5


def test_write_phase_0_stored_by_the_deco_leaves_the_member():
    o = with_deco(store0=["i"])
    o.i = 5
    assert fx.FakeDecoEvents() == [("preset", "i", 0, False), ("postset", "i")]
    assert o._parent_i == 0


def test_write_phase_1_for_a_name_not_found():
    o = with_deco()
    with pytest.raises(AttributeError, match="^extra$"):
        o.extra = 1
    assert fx.FakeDecoEvents() == [("preset", "extra", 0, False), ("preset", "extra", 1, False)]


def test_write_phase_1_stored_by_the_deco():
    o = with_deco(store1=["extra"])
    o.extra = 1
    assert fx.FakeDecoEvents() == [("preset", "extra", 0, False), ("preset", "extra", 1, False),
                                   ("postset", "extra")]


def test_post_set_result_is_the_write_result():
    o = with_deco(postset=-1)
    with pytest.raises(ValueError, match="^postSet refused$"):
        o.i = 5
    assert fx.FakeDecoEvents() == [("preset", "i", 0, False), ("postset", "i")]
    assert o._parent_i == 5  # the member was written before post-set refused


def test_nosetattr_prefix_reaches_the_deco_with_the_bare_name():
    o = with_deco()
    o._nosetattr_i = 3
    assert fx.FakeDecoEvents() == [("preset", "i", 0, True), ("postset", "i")]
    assert o._parent_i == 3


def test_parent_prefix_skips_the_deco_before_a_write_not_after():
    o = with_deco()
    o._parent_i = 4
    assert fx.FakeDecoEvents() == [("postset", "i")]
    assert o._parent_i == 4


def test_repr_asks_the_deco():
    o = with_deco()
    text = repr(o)
    assert text.endswith(" fake deco>")
    assert ("repr",) in fx.FakeDecoEvents()


def test_deleting_klass_destroys_the_deco():
    before = fx.DecoObjectCount()
    o = with_deco()
    assert fx.DecoObjectCount() == before + 1
    del o.__klass__
    assert fx.FakeDecoEvents() == [("destroy",)]
    assert fx.DecoObjectCount() == before


def test_a_freed_object_leaves_the_deco_list():
    before = fx.DecoObjectCount()
    o = with_deco()
    assert fx.DecoObjectCount() == before + 1
    del o
    assert fx.FakeDecoEvents() == [("destroy",)]
    assert fx.DecoObjectCount() == before


def test_without_decos_the_fast_path_answers_again():
    o = with_deco(get={"i": 42})
    assert o.i == 42
    del o
    fx.FakeDecoEvents()
    plain = fx.VellTestAllTypes()
    plain.i = 6
    assert plain.i == 6
    assert fx.FakeDecoEvents() == []
