"""Publishing into modules: classes, GetClassInfo, enumerations, signatures, unit tests,
module objects, the error class, and the shipped module's own surface."""
import os
import pydoc
import re
import subprocess
import sys
import types

import pytest

import vell
import vell_testfixtures as fx


def test_import_vell_in_a_plain_interpreter_shows_its_classes():
    out = subprocess.run([sys.executable, "-c", "import vell; print(sorted(dir(vell)))"],
                         capture_output=True, text=True, env=os.environ, check=True)
    names = eval(out.stdout)
    for name in ("VellPythonWeakRef", "VellEnum", "GetClassInfo", "GetID", "error"):
        assert name in names
    # The module's own test classes are published; the fixtures stay out of it.
    assert {n for n in names if n.startswith("VellTest")} == {
        "VellTestHelperAttributes", "VellTestHelperProperties", "VellTestStructureLists",
        "VellTestAsyncRes"}


def test_flagged_class_is_absent_from_the_module_but_in_class_info():
    assert not hasattr(fx, "VellTestUnlisted")
    info = fx.GetClassInfo()
    assert "VellTestUnlisted" in info and "VellTestAllTypes" in info
    assert type(fx.GetClassInfo).__name__ == "builtin_function_or_method"
    assert "VellPythonWeakRef" in vell.GetClassInfo()
    assert "Copier" in vell.GetClassInfo() and not hasattr(vell, "Copier")
    assert vell.GetClassInfo()["Copier"][0]["description"] == "A Copier copies Vell objects"


def test_class_info_tuple():
    classes, interfaces, members, methods = fx.GetClassInfo()["VellTestAllTypes"]
    assert classes["module"] == "vell_testfixtures" and classes["classname"] == "VellTestAllTypes"
    assert classes["description"] == "A member of every value type" and classes["autovar"] == 0
    assert {"IRoot", "VellTestAllTypes", "ITestThing", "INotify"} <= set(interfaces)
    assert members["i"]["type"] == 1 and members["thing"]["iid_name"] == "ITestThing"
    assert members["i"]["min"] is None and members["i"]["choosers"] is None and members["i"]["iid_ver"] == 0
    weak = vell.GetClassInfo()["VellPythonWeakRef"]
    assert weak[0]["signatures"]["__init__"] == {"rtype": "None", "parameters": ("IRoot | None",),
                                                 "optionalCount": 0}
    assert weak[3]["__init__"].startswith("Construct a VellPythonWeakRef")
    derived = fx.GetClassInfo()["VellTestDerived"]
    assert "computed" in derived[2] and "LastHook" in derived[3]


def test_enumeration_published_as_constants_and_object():
    assert (fx.Red, fx.Green, fx.Yellow) == (1, 2, 3)
    assert isinstance(fx.Colors, vell.VellEnum)
    assert fx.Colors.Green == 2
    assert not hasattr(fx, "First")  # Twins: object only
    assert fx.Twins.First == 5
    assert dir(fx.Colors) == sorted(["Red", "Green", "Yellow", "__dir__", "GetNameFromValue", "GetNameFromBitmask"])
    with pytest.raises(AttributeError, match="^Enum value / function does not exist$"):
        fx.Colors.Blue


@pytest.mark.parametrize("call, expected", [
    (lambda: fx.Colors.GetNameFromValue(3), "Yellow"),
    (lambda: fx.Colors.GetNameFromBitmask(3), "Yellow"),
    (lambda: fx.Colors.GetNameFromBitmask(7), "Red | Green | Yellow"),
    (lambda: fx.Colors.GetNameFromBitmask(5), "Red"),
    (lambda: fx.Twins.GetNameFromValue(5), "First | Second"),
    (lambda: fx.Twins.GetNameFromBitmask(0), "Zero"),
    (lambda: fx.EnumNames(3, False), "Yellow"),
    (lambda: fx.EnumNames(6, True), "Green"),
    (lambda: fx.EnumNames(4, True), ""),
])
def test_enumeration_names(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call", [
    lambda: fx.Colors.GetNameFromBitmask(4),
    lambda: fx.Colors.GetNameFromValue(0),
    lambda: fx.Twins.GetNameFromBitmask(8),
])
def test_enumeration_name_not_found(call):
    with pytest.raises(AttributeError, match="^Enum value not found$"):
        call()


def test_signatures_and_unittests():
    assert fx.__func_signatures__["Multiply"] == {"rtype": "int", "parameters": ("int", "int"), "optionalCount": 0}
    assert fx.__func_signatures__["Greeting"]["rtype"] == "unicode"
    assert isinstance(fx.unittests, types.ModuleType) and fx.unittests.Ping() == "pong"
    assert fx.unittests.Ping.__self__ is fx.unittests
    import unittests
    assert unittests is fx.unittests
    assert not hasattr(vell, "unittests")
    # The fixture's typed functions stay in the fixture's module; the module's own are there.
    assert "Multiply" not in getattr(vell, "__func_signatures__", {})
    assert {"FindInterface", "FindRoute"} <= set(vell.__func_signatures__)


def test_interface_methods_reach_the_classes_offering_the_interface():
    o = fx.VellTestAllTypes()  # offers ITestThing
    assert "ThingTag" in o.__methods__ and o.ThingTag() == 7
    with pytest.raises(AttributeError, match="^ThingTag$"):
        fx.VellTestInner().ThingTag


def test_module_functions_are_bound_to_the_module():
    assert fx.Multiply.__self__ is fx and fx.Multiply(6, 7) == 42
    assert vell.GetID.__self__ is vell


def test_module_objects():
    assert fx.automatic.__typename__ == "VellTestInner"
    scratch = types.ModuleType("scratch")
    errors = fx.ErrorCount()
    fx.PublishMissing(scratch)
    assert fx.ErrorCount() == errors + 1
    assert fx.LastLoggedError() == "Attempting to register 'missing' to module but objects is a nullptr"
    assert not hasattr(scratch, "missing") and scratch.automatic2 is fx.automatic


def test_error_class():
    assert vell.error.__name__ == "error" and vell.error.__module__ == "vell"
    assert issubclass(vell.error, Exception)


def test_the_module_does_not_link_libpython():
    out = subprocess.run(["ldd", vell.__file__], capture_output=True, text=True, check=True).stdout
    assert "libpython" not in out


def help_text(thing):
    return pydoc.render_doc(thing, renderer=pydoc.plaintext)


def test_module_function_reads_like_a_function_of_the_module():
    text = help_text(vell.GetClassInfo)
    assert "built-in function GetClassInfo in module vell" in text
    assert "every class registered in the module" in text and "whether or not the module publishes it" in text
    with pytest.raises(TypeError) as info:
        vell.GetClassInfo(1)
    assert "GetClassInfo() takes no arguments" in str(info.value) and "PyCapsule" not in str(info.value)
    assert vell.GetClassInfo.__self__ is vell and fx.GetClassInfo.__self__ is fx
    assert "built-in function GetID in module vell" in help_text(vell.GetID)


@pytest.mark.parametrize("cls, name, doc", [
    (vell.VellPythonWeakRef, "object", "Gets the object referenced, or None if it has died."),
    (vell.VellPythonWeakRef, "callback", "Python callable that is called when the object dies"),
    (vell.VellPythonWeakRef, "__init__(...)", "Construct a VellPythonWeakRef to the given object."),
    (fx.VellTestDerived, "computed", "value times two"),  # a parent's property
    (fx.VellTestMethods, "Add(...)", "Add"),
    (fx.VellTestFlaggedList, "append(...)", "L.append(object) -- append object to end"),  # IList's
    (fx.VellTestMethods, "CopyTo(...)", "Copies data from this object"),  # every object's
])
def test_published_class_help_lists_members_and_methods(cls, name, doc):
    text = help_text(cls)
    assert cls.__doc__.splitlines()[0] in text
    assert re.search(r"^ \|  " + re.escape(name) + r"\n \|      " + re.escape(doc), text, re.M), text


def test_class_descriptors_answer_as_the_instance_does():
    d = fx.VellTestDerived()
    assert type(d).__dict__["value"].__get__(d) == d.value == 77  # the derived member wins
    type(d).__dict__["computed"].__set__(d, 10)
    assert d.computed == 10 and object.__getattribute__(d, "value") == 77
    o = fx.VellTestAllTypes()
    with pytest.raises(AttributeError, match="^Python property 'readOnly' is read-only$"):
        type(o).__dict__["readOnly"].__set__(o, 1)
    assert "hidden" not in type(fx.VellTestAllTypes()).__dict__
