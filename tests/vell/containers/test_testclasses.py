"""The module's test support classes: defaults, member tables, containers that cannot be
assigned, the typed list, the properties' setters, copies and the persisted report."""
import operator

import pytest
import yaml

import vell


def test_defaults():
    a = vell.VellTestHelperAttributes()
    assert (a.myString, a.myUnicode, a.myBool, a.myInt, a.myFloat, a.myDouble, a.myInt64,
            a.sharedString) == ("", "", False, 0, 0.0, 0.0, 0, "")
    assert len(a.myVector) == len(a.myDict) == len(a.myStructureList) == 0
    p = vell.VellTestHelperProperties()
    assert (p.myString, p.myUnicode, p.myBool, p.myInt, p.myFloat, p.myDouble, p.myInt64) == (
        "", "", False, 0, 0.0, 0.0, 0)
    s = vell.VellTestStructureLists()
    assert all(len(getattr(s, n)) == 0 for n in s.__members__[6:])


def test_member_tables():
    info = vell.GetClassInfo()
    a = info["VellTestHelperAttributes"]
    assert a[0]["description"] == "VellTestHelperAttributes is used to help test Vell functionality"
    assert [(n, m["type"], m["iid_name"], m["description"], m["editflags"]) for n, m in a[2].items()] == [
        ("myString", 23, "", "std::string test", 0x13), ("myUnicode", 24, "", "std::wstring test", 0x13),
        ("myBool", 4, "", "bool test", 0x13), ("myInt", 1, "", "int test", 0x13),
        ("myFloat", 2, "", "float test", 0x13), ("myDouble", 3, "", "double test", 0x13),
        ("myInt64", 9, "", "int64_t test", 0x13), ("myVector", 5, "IList", "vector test", 0x11),
        ("myDict", 5, "IVellDict", "dict test", 0x11),
        ("sharedString", 34, "", "shared string test", 0x13),
        ("myStructureList", 5, "IVellStructureList", "structure list test", 0x11)]
    p = info["VellTestHelperProperties"]
    assert p[0]["description"] == "VellTestHelperProperties is used to help test Vell functionality"
    assert [(n, m["type"], m["editflags"]) for n, m in p[2].items()] == [
        ("myString", 23, 3), ("myUnicode", 24, 3), ("myBool", 4, 3), ("myInt", 1, 3),
        ("myFloat", 2, 3), ("myDouble", 3, 3), ("myInt64", 9, 3)]
    s = info["VellTestStructureLists"]
    assert s[0]["description"] == ""
    assert list(s[2]) == ["uint8", "int8", "uint16", "int16", "uint32", "int32", "float32",
                          "float16", "string", "mixed", "matrix", "bool", "enum"]
    assert all((m["type"], m["iid_name"], m["editflags"]) == (5, "IVellStructureList", 0x11)
               for m in s[2].values())
    for name in ("VellTestHelperAttributes", "VellTestHelperProperties", "VellTestStructureLists"):
        assert info[name][1] == {"IRoot": 0, name: 0}


@pytest.mark.parametrize("name", ["myVector", "myDict", "myStructureList"])
def test_containers_are_not_writable(name):
    a = vell.VellTestHelperAttributes()
    with pytest.raises(AttributeError, match=f"^Python property '{name}' is read-only$"):
        setattr(a, name, getattr(vell.VellTestHelperAttributes(), name))


def test_the_typed_list():
    a = vell.VellTestHelperAttributes()
    a.myVector.append(vell.VellTestHelperAttributes())
    with pytest.raises(TypeError, match="^Incorrect type$"):
        a.myVector.append(vell.List())
    with pytest.raises(IndexError) as raised:
        a.myVector.insert(5, vell.VellTestHelperAttributes())
    assert str(raised.value) == ("(vell.VellTestHelperAttributes) Key 5 out of range, size is 1, "
                                 "by Insert")
    assert a.myVector.GetInfo() == [["vell", "VellTestHelperAttributes"],
                                    ["VellTestHelperAttributes"], 0, 0]
    a.myDict["k"] = vell.List()
    assert len(a.myDict) == 1


@pytest.mark.parametrize("name, bad, type_name", [
    ("myString", 1, "string"), ("myUnicode", 1, "wstring"), ("myBool", "x", "bool"),
    ("myInt", "x", "int"), ("myFloat", "x", "float"), ("myDouble", "x", "double"),
    ("myInt64", "x", "int64_t"),
])
def test_property_setters(name, bad, type_name):
    p = vell.VellTestHelperProperties()
    with pytest.raises(TypeError) as raised:
        setattr(p, name, bad)
    assert str(raised.value) == f"Could not match argument 2 to expected type: {type_name}."


def test_property_values():
    p = vell.VellTestHelperProperties()
    p.myFloat = 0.1
    assert p.myFloat == 0.10000000149011612
    p.myFloat = 3
    assert p.myFloat == 3.0
    p.myString, p.myUnicode, p.myBool, p.myInt, p.myDouble, p.myInt64 = (
        "s", "\u00fc", True, -5, 0.1, 2 ** 40)
    assert (p.myString, p.myUnicode, p.myBool, p.myInt, p.myDouble, p.myInt64) == (
        "s", "\u00fc", True, -5, 0.1, 2 ** 40)
    for name, value in [("myInt", 2 ** 31), ("myInt64", 2 ** 63), ("myFloat", 1e39)]:
        with pytest.raises(OverflowError):
            setattr(p, name, value)


def test_a_copy_takes_attributes_not_properties():
    a = vell.VellTestHelperAttributes()
    a.myString, a.myUnicode, a.myBool, a.myInt = "s", "w", True, 3
    a.myFloat, a.myDouble, a.myInt64, a.sharedString = 0.5, 0.25, 2 ** 40, "shared"
    a.myVector.append(vell.VellTestHelperAttributes())
    a.myDict["k"] = vell.VellTestHelperAttributes()
    a.myStructureList.append((1, 2.0, (3.0, 4.0, 5.0)))
    c = a.CloneTo()
    assert (c.myString, c.myUnicode, c.myBool, c.myInt, c.myFloat, c.myDouble, c.myInt64,
            c.sharedString) == ("s", "w", True, 3, 0.5, 0.25, 2 ** 40, "shared")
    assert len(c.myVector) == 1 and c.myVector[0] is not a.myVector[0]
    assert len(c.myDict) == 1 and list(c.myStructureList) == [(1, 2.0, (3.0, 4.0, 5.0))]
    p = vell.VellTestHelperProperties()
    p.myInt, p.myString = 5, "x"
    q = p.CloneTo()
    assert (q.myInt, q.myString) == (0, "")


def test_the_persisted_report_lists_them():
    report = yaml.safe_load(vell.classes.GetPersistedClassesReport())
    attributes = {k: v for entry in report["VellTestHelperAttributes"] for k, v in entry.items()}
    assert attributes["myStructureList"] == [5] and attributes["sharedString"] == [34]
    lists = [k for entry in report["VellTestStructureLists"] for k in entry]
    assert lists[0] == "uint8" and lists[-1] == "enum"
    assert "VellTestHelperProperties" not in report  # no persisted members


def test_bad_values_against_every_member():
    a, p = vell.VellTestHelperAttributes(), vell.VellTestHelperProperties()
    for obj in (a, p):
        for name in ("myString", "myUnicode", "myBool", "myInt", "myFloat", "myDouble", "myInt64"):
            for value in (None, float("nan"), 2 ** 64, b"\xff", object()):
                try:
                    setattr(obj, name, value)
                except (TypeError, OverflowError, ValueError):
                    pass
    with pytest.raises(TypeError):
        operator.setitem(a.myVector, 0, None)


def test_embedded_containers_compare_equal_only_when_both_are_empty():
    import vell_testfixtures as fx
    a, b = vell.VellTestHelperAttributes(), vell.VellTestHelperAttributes()
    for name in ("myVector", "myDict", "myStructureList"):
        assert fx.CompareMember(a, b, name)
    a.myStructureList.append((1, 1.0, (0.0, 0.0, 0.0)))
    assert not fx.CompareMember(a, b, "myStructureList")
    s, t = vell.VellTestStructureLists(), vell.VellTestStructureLists()
    assert fx.CompareMember(s, t, "mixed") and fx.CompareMember(s, t, "uint8")
