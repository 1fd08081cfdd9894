"""The object metadata service: pairs kept per object while it lives, the KeyError texts, the
argument checks and the signature records."""
import gc

import pytest

import vell

meta = vell.objectMetadata
OBJECT_MISSING = "object not found in the database"
KEY_MISSING = "key not found in the database"


def test_the_service_is_the_module_attribute():
    assert type(meta).__name__ == "VellObjectMetadata"
    assert meta is vell.objectMetadata


def test_set_get_index_and_listings():
    obj = vell.VellTestHelperAttributes()
    assert meta.Get(obj, "k", "fallback") == "fallback"
    meta.Set(obj, "k", "first")
    meta.Set(obj, "k", "last")
    meta.Set(obj, "other", "é")
    assert meta.Get(obj, "k", "fallback") == "last"
    assert meta.Index(obj, "other") == "é"
    assert sorted(meta.GetKeys(obj)) == ["k", "other"]
    assert meta.GetItems(obj) == {"k": "last", "other": "é"}


@pytest.mark.parametrize("call, text", [
    (lambda o: meta.Index(o, "k"), OBJECT_MISSING),
    (lambda o: meta.Delete(o, "k"), OBJECT_MISSING),
    (lambda o: meta.DeleteObject(o), OBJECT_MISSING),
    (lambda o: meta.GetKeys(o), OBJECT_MISSING),
    (lambda o: meta.GetItems(o), OBJECT_MISSING),
    (lambda o: meta.Delete(None, "k"), OBJECT_MISSING),
])
def test_objects_without_metadata_raise_key_error(call, text):
    with pytest.raises(KeyError) as raised:
        call(vell.VellTestHelperAttributes())
    assert raised.value.args == (text,)


def test_missing_keys_and_the_last_key():
    obj = vell.VellTestHelperAttributes()
    meta.Set(obj, "a", "1")
    with pytest.raises(KeyError) as raised:
        meta.Index(obj, "b")
    assert raised.value.args == (KEY_MISSING,)
    with pytest.raises(KeyError) as raised:
        meta.Delete(obj, "b")
    assert raised.value.args == (KEY_MISSING,)
    assert meta.GetKeys(obj) == ["a"]
    meta.Delete(obj, "a")  # the last key takes the object out of the service
    with pytest.raises(KeyError) as raised:
        meta.DeleteObject(obj)
    assert raised.value.args == (OBJECT_MISSING,)


def test_none_as_object():
    meta.Set(None, "k", "v")
    assert meta.Get(None, "k", "d") == "d"


def test_metadata_dies_with_its_object():
    obj = vell.VellTestHelperAttributes()
    meta.Set(obj, "k", "v")
    del obj
    gc.collect()
    # Fresh objects (possibly at the same address) start without metadata.
    for _ in range(20):
        fresh = vell.VellTestHelperAttributes()
        assert meta.Get(fresh, "k", "none") == "none"
        del fresh


@pytest.mark.parametrize("call, text", [
    (lambda: meta.Set(vell.VellTestHelperAttributes(), "k"), "Function expects 3 arguments."),
    (lambda: meta.Get(), "Function expects 3 arguments."),
    (lambda: meta.Index(None), "Function expects 2 arguments."),
    (lambda: meta.DeleteObject(), "Function expects 1 arguments."),
    (lambda: meta.DeleteObject(None, 1), "Function expects 1 arguments (0 optional)."),
    (lambda: meta.Delete(None, "k", "x"), "Function expects 2 arguments (0 optional)."),
    (lambda: meta.Set(5, "k", "v"),
     "Could not match argument 0 to expected type: IWeakObject."),
    (lambda: meta.Set(None, 5, "v"), "Could not match argument 1 to expected type: string."),
    (lambda: meta.Get(None, "k", 5), "Could not match argument 2 to expected type: string."),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == text


def test_signature_records_and_docs():
    signatures = vell.GetClassInfo()["VellObjectMetadata"][0]["signatures"]
    obj, text = "IWeakObject| None", "basestring"
    assert signatures["Set"] == {"rtype": "None", "parameters": (obj, text, text), "optionalCount": 0}
    assert signatures["Get"]["rtype"] == "str"
    assert signatures["Index"] == {"rtype": text, "parameters": (obj, text), "optionalCount": 0}
    assert signatures["DeleteObject"]["parameters"] == (obj,)
    assert signatures["GetKeys"]["rtype"] == "list[basestring]"
    assert signatures["GetItems"]["rtype"] == "dict[basestring, basestring]"
    assert meta.Set.__doc__.startswith("Assigns a new value to a metadata key for an object\n")
    assert meta.Get.__doc__.startswith("Returns a matadata for a given object and key\n")
    assert meta.GetItems.__doc__.endswith(":raises KeyError: if the object is not found")
