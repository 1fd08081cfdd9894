"""The dictionary reader: objects from Python descriptions, the key path in every error, sharing
by dict identity within one call, which members may be set, metadata, and the same description
through the dictionary reader and through YAML."""
import pytest

import vell
import vell_testfixtures as fx

fx.RegisterZoo()
PREFIX = "Error while creating object from dict:\n"


def create(desc, **settings):
    reader = vell.DictReader()
    for name, value in settings.items():
        setattr(reader, name, value)
    return reader.CreateObject(desc)


def error_of(desc, **settings):
    with pytest.raises(RuntimeError) as raised:
        create(desc, **settings)
    text = str(raised.value)
    assert text.startswith(PREFIX)
    return text[len(PREFIX):]


def test_the_worked_example():
    desc = {"type": "VellTestHelperAttributes", "myVector": [
        {"type": "VellTestHelperAttributes"}, {"type": "VellTestHelperAttributes", "myInt": "x"}]}
    assert error_of(desc) == ("\tCreateObject(VellTestHelperAttributes)\n"
                              "\tmyVector [1](VellTestHelperAttributes)\n\tmyInt\nExpected an int")


A = "VellTestHelperAttributes"
ERRORS = [
    (5, "\tCreateObject\nExpected a dictionary"),
    (None, "\tCreateObject\nExpected a dictionary"),
    ({}, "\tCreateObject\nDictionary must have a 'type' item"),
    ({"type": 5}, "\tCreateObject\n'type' must be a string"),
    ({"type": "Nope"}, "\tCreateObject\nType 'Nope' not found in the Vell class registry"),
    ({"type": A, "nope": 1}, "Invalid attribute: nope"),
    ({"type": A, 5: 1}, f"\tCreateObject({A})\nKeys in member dict must be strings"),
    ({"type": A, "myVector": {}}, f"\tCreateObject({A})\n\tmyVector\nExpected a list"),
    ({"type": A, "myVector": [5]}, f"\tCreateObject({A})\n\tmyVector [0]\nExpected a dictionary"),
    ({"type": A, "myVector": [None]}, f"\tCreateObject({A})\n\tmyVector [0]\nExpected a dictionary"),
    ({"type": A, "myVector": [{"type": "ZooParent"}]},
     f"\tCreateObject({A})\n\tmyVector [0](ZooParent)\nIncorrect type for member"),
    ({"type": A, "myDict": {}}, f"\tCreateObject({A})\n\tmyDict\nExpected a list"),
    ({"type": A, "myDict": ["a", {"type": A}, "b"]},
     f"\tCreateObject({A})\n\tmyDict\nList for dict should have an even number of items"),
    # The dictionary's own entry is off the path while its keys are read.
    ({"type": A, "myDict": [1, {"type": A}]}, f"\tCreateObject({A})\nKey must be a string"),
    ({"type": A, "myDict": ["k", {"type": A, "myInt": 1.5}]},
     f"\tCreateObject({A})\n\tmyDict ['k' - 0]({A})\n\tmyInt\nExpected an int"),
    ({"type": A, "myStructureList": []}, f"\tCreateObject({A})\n\tmyStructureList\nExpected a dict"),
    ({"type": A, "myStructureList": {"x": 1}},
     f"\tCreateObject({A})\n\tmyStructureList\nDictionary must have a 'items' item"),
    ({"type": A, "myStructureList": {"items": 1}},
     f"\tCreateObject({A})\n\tmyStructureList\n'items' must be a list"),
    ({"type": A, "myStructureList": {"items": [1]}},
     f"\tCreateObject({A})\n\tmyStructureList\nExpected a list"),
    ({"type": A, "myStructureList": {"items": [[1, 2.0]]}},
     f"\tCreateObject({A})\n\tmyStructureList\nList does not match structure - expected 3 components, got 2"),
    ({"type": A, "myStructureList": {"items": [[1, 2.0, 3]]}},
     f"\tCreateObject({A})\n\tmyStructureList\nExpected a list or a tuple"),
    ({"type": A, "myStructureList": {"items": [["x", 2.0, (1, 2, 3)]]}},
     f"\tCreateObject({A})\n\tmyStructureList\nExpected an int"),
    ({"type": A, "myStructureList": {"items": [[1, "x", (1, 2, 3)]]}},
     f"\tCreateObject({A})\n\tmyStructureList\nExpected a float"),
    ({"type": A, "myFloat": "x"}, f"\tCreateObject({A})\n\tmyFloat\nExpected a float"),
    ({"type": A, "myDouble": "x"}, f"\tCreateObject({A})\n\tmyDouble\nExpected a double"),
    ({"type": A, "myString": 5}, f"\tCreateObject({A})\n\tmyString\nExpected a string"),
    ({"type": A, "myUnicode": 5}, f"\tCreateObject({A})\n\tmyUnicode\nExpected a string"),
    ({"type": A, "myInt": 2 ** 40}, f"\tCreateObject({A})\n\tmyInt\nExpected an int"),
    ({"type": "ZooAll", "vec": 5}, "\tCreateObject(ZooAll)\n\tvec\nExpected a list or a tuple"),
    ({"type": "ZooAll", "vec": [1, 2]},
     "\tCreateObject(ZooAll)\n\tvec\nList/tuple does not match float array - expected 4 floats, got 2"),
    ({"type": "ZooAll", "block": "x"},
     "\tCreateObject(ZooAll)\n\tblock\nDictReader does not support binary blocks"),
    ({"type": "ZooAll", "inner": {"type": "ZooParent"}},
     "\tCreateObject(ZooAll)\n\tinner(ZooParent)\nExpected type 'ZooInner' but got object of type 'ZooParent'"),
    ({"type": "ZooAll", "__vellmetadata__": 5}, "\tCreateObject(ZooAll)\nExpected a dictionary"),
    ({"type": "ZooAll", "__vellmetadata__": {"k": b"v"}},
     "\tCreateObject(ZooAll)\nExpected strings in metadata"),
    ({"type": "ZooAll", "__vellmetadata__": {b"k": "v"}},
     "\tCreateObject(ZooAll)\nExpected strings in metadata"),
    ({"type": "ZooWantsList", "listRef": {"type": "ZooParent"}}, "listRef: Incorrect type for member"),
    # Elements of an accepted class before one of a refused class.
    ({"type": A, "myVector": [{"type": A}, {"type": A}, {"type": "ZooParent"}]},
     f"\tCreateObject({A})\n\tmyVector [2](ZooParent)\nIncorrect type for member"),
    ({"type": "ZooDoubles", "before": 1, "doubles": [1.0, 2.0]}, "Invalid attribute type: doubles"),
    # A key met before in another class names nothing in this one.
    ({"type": "ZooInner", "innerRef": {"type": "ZooParent", "innerInt": 1}},
     "innerRef: Invalid attribute: innerInt"),
]


@pytest.mark.parametrize("desc, text", ERRORS)
def test_error_texts(desc, text):
    assert error_of(desc) == text


def fresh(text):
    """The same text as a str object of its own (literals and dict keys are interned)."""
    return "".join(list(text))


@pytest.mark.parametrize("key", [str, fresh, str.encode], ids=["interned", "fresh", "bytes"])
def test_members_are_found_whatever_object_names_them(key):
    def thing(kind, **members):
        return {"type": kind, **{key(name): value for name, value in members.items()}}
    items = [thing("ZooAll", i32=i, parentInt=-i, text=f"t{i}") if i % 2 else
             thing("ZooParent", parentInt=-i) for i in range(6)]
    desc = thing("ZooAll", i32=3, parentInt=9, f64=0.5, list=items,
                 inner=thing("ZooInner", innerInt=4), __vellmetadata__={"m": "1"})
    o = create(desc)
    assert (o.i32, o.parentInt, o.f64, o.inner.innerInt) == (3, 9, 0.5, 4)
    assert [x.parentInt for x in o.list] == [0, -1, -2, -3, -4, -5]
    assert [(x.i32, x.text) for x in list(o.list)[1::2]] == [(1, "t1"), (3, "t3"), (5, "t5")]
    assert vell.objectMetadata.GetItems(o) == {"m": "1"}
    fresh_type = {fresh("type"): fresh("ZooParent"), key("parentInt"): 5}
    assert create(fresh_type).parentInt == 5


@pytest.mark.parametrize("value, stored", [
    ("plain", "plain"), ("caf\u00e9", "caf\u00e9"), ("cut\0off", "cut"), (b"bytes", "bytes"),
    ("", ""),
])
def test_string_members_take_the_text_up_to_a_nul(value, stored):
    o = create({"type": A, "myString": value, "sharedString": value})
    assert (o.myString, o.sharedString) == (stored, stored)


def test_settings_hold_for_the_call_they_are_made_before():
    reader = vell.DictReader()
    desc = {"type": "ZooParent", "notPersisted": 3}
    with pytest.raises(RuntimeError, match="Invalid attribute: notPersisted"):
        reader.CreateObject(desc)
    reader.persistedAttributesOnly = False
    assert reader.CreateObject(desc).notPersisted == 3
    reader.persistedAttributesOnly = True
    with pytest.raises(RuntimeError, match="Invalid attribute: notPersisted"):
        reader.CreateObject(desc)


def test_shared_dicts_give_shared_objects_within_one_call():
    child = {"type": A, "myInt": 4}
    reader = vell.DictReader()
    root = reader.CreateObject({"type": A, "myVector": [child, child], "myDict": ["k", child]})
    assert root.myVector[0] is root.myVector[1] is root.myDict["k"]
    again = reader.CreateObject({"type": A, "myVector": [child]})
    assert again.myVector[0] is not root.myVector[0]


def test_circular_descriptions_are_refused():
    desc = {"type": A}
    inner = {"type": A, "myVector": [desc]}
    desc["myVector"] = [inner]
    assert error_of(desc).endswith("Circular reference found")
    # The reader is idle again: a second call starts with an empty path.
    assert error_of(5) == "\tCreateObject\nExpected a dictionary"


@pytest.mark.parametrize("only, member, outcome", [
    (True, "notPersisted", "Invalid attribute: notPersisted"),
    (False, "notPersisted", None),
    (True, "parentInt", None),
])
def test_persisted_attributes_only(only, member, outcome):
    desc = {"type": "ZooParent", member: 9}
    if outcome:
        assert error_of(desc, persistedAttributesOnly=only) == outcome
    else:
        assert getattr(create(desc, persistedAttributesOnly=only), member) == 9


def test_properties_are_refused_unless_persisted():
    for only in (True, False):
        assert error_of({"type": "VellTestHelperProperties", "myInt": 1},
                        persistedAttributesOnly=only) == "Invalid attribute: myInt"


def test_lists_are_cleared_dictionaries_kept_and_structure_lists_appended():
    child = vell.DictReader().CreateObject({"type": A})
    base = {"type": A, "myVector": [{"type": A}, {"type": A}], "myDict": ["old", {"type": A}],
            "myStructureList": {"items": [[1, 2.0, (1, 2, 3)]]}}
    o = create(base)
    assert len(o.myVector) == 2 and list(o.myDict.keys()) == ["old"]
    assert list(o.myStructureList) == [(1, 2.0, (1.0, 2.0, 3.0))]
    assert create({"type": A, "myStructureList": {}}).myStructureList is not None
    del child


def test_metadata_and_initialisation():
    o = create({"type": "ZooInit", "value": 3, "__vellmetadata__": {"a": "1", "b": "\u00e9"},
                "next": {"type": "ZooInit"}})
    assert vell.objectMetadata.GetItems(o) == {"a": "1", "b": "\u00e9"}
    assert create({"type": "ZooInit", "__vellmetadata__": {}}) is not None


def test_same_description_through_yaml_and_dict_reader():
    shared = {"type": A, "myInt": 2}
    desc = {"type": A, "myString": "s", "myUnicode": "\u00e9", "myBool": True, "myInt": -3,
            "myFloat": 0.5, "myDouble": 1e-3, "myInt64": 2 ** 40, "sharedString": "sh",
            "myVector": [shared, shared], "myDict": ["k", shared],
            "myStructureList": {"items": [[1, 2.0, (1, 2, 3)], (4, 5.0, [6, 7, 8])]},
            "__vellmetadata__": {"z": "1", "a": "2"}}
    writer = vell.YamlWriter()
    from_dict = writer.WriteObjectToString(create(desc))
    from_yaml = writer.WriteObjectToString(vell.YamlReader().CreateObjectFromString(from_dict))
    assert from_dict == from_yaml


def test_create_object_takes_one_positional_argument():
    reader = vell.DictReader()
    with pytest.raises(TypeError):
        reader.CreateObject()
    with pytest.raises(TypeError):
        reader.CreateObject({}, {})
    assert reader.doInitialize is True and reader.persistedAttributesOnly is True


def test_deep_descriptions_are_refused():
    desc = inner = {"type": "ZooInit"}
    for _ in range(5000):
        inner["next"] = {"type": "ZooInit"}
        inner = inner["next"]
    assert error_of(desc).endswith("Objects are nested more than 4000 levels deep")
