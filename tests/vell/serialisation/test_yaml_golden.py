"""Our YAML text equals what libyaml's emitter (through PyYAML's CDumper, indent 4) makes of the
events the format prescribes: every member kind, anchors at the second reference, metadata,
the structure-list kinds, empty lists and the number texts."""
import base64

import pytest

import vell
import vell_testfixtures as fx
from yaml_events import (alias, binary, double_text, emit, float_text, obj, plain, quoted, seq,
                         structure_list)

fx.RegisterZoo()
make = vell.DictReader().CreateObject


def text_of(o, skip_defaults=True):
    writer = vell.YamlWriter()
    writer.skipDefaults = skip_defaults
    return writer.WriteObjectToString(o)


def test_every_member_kind():
    shared = {"type": "ZooInner", "innerInt": 11}
    zoo = make({
        "type": "ZooAll", "i32": 7, "f32": 0.1, "f64": 1e300, "flag": True,
        "inner": {"type": "ZooInner", "innerInt": 3}, "ref": shared, "heapText": "h\u00e9",
        "i64": -2 ** 63, "heapWide": "wide", "vec": [1, 2, 3, 4], "weak": shared,
        "text": 'quote " and \n', "wide": "w\u00e9", "u8": 200, "i16": 40000, "shared": "sh",
        "list": [{"type": "ZooParent", "parentInt": 1}],
        "dict": ["k", {"type": "ZooParent", "parentInt": 2}],
        "structures": {"items": [[1.5, ["a", "b"]]]},
    })
    block = b"\x00\xffabc"
    fx.SetZooBlock(zoo, block)
    inner_ref = obj("ZooInner", [("innerInt", [plain("11")]), ("innerRef", [plain("null")])],
                    anchor="ID0")
    expected = obj("ZooAll", [
        ("i32", [plain("7")]), ("f32", [plain("0.1")]), ("f64", [plain(double_text(1e300))]),
        ("flag", [plain("1")]),
        ("inner", obj("ZooInner", [("innerInt", [plain("3")]), ("innerRef", [plain("null")])])),
        ("ref", inner_ref), ("heapText", [quoted("h\u00e9")]),
        ("i64", [plain("-9223372036854775808")]),
        ("heapText2", [quoted("")]),  # a null 8-bit string is written as ""
        ("heapWide", [quoted("wide")]), ("heapWide2", [plain("null")]),
        ("vec", seq([[plain(t)] for t in ("1.0", "2.0", "3.0", "4.0")], flow=True)),
        ("weak", alias("ID0")), ("text", [quoted('quote " and \n')]), ("wide", [quoted("w\u00e9")]),
        ("block", [binary(base64.b64encode(block).decode())]),
        ("u8", [plain("-56")]), ("i16", [plain("-25536")]), ("shared", [quoted("sh")]),
        ("list", seq([obj("ZooParent", [("parentInt", [plain("1")])])])),
        ("dict", seq([[quoted("k")], obj("ZooParent", [("parentInt", [plain("2")])])])),
        ("structures", structure_list([("float", 4, 0), ("string", 37, 8)],
                                      [[[plain("1.5")], seq([[quoted("a")], [quoted("b")]],
                                                            flow=True)]])),
        ("parentInt", [plain("7")]),
    ])
    assert text_of(zoo, skip_defaults=False) == emit(expected)
    assert text_of(zoo, skip_defaults=False).isascii()


def test_anchors_follow_second_references():
    root = vell.VellTestHelperAttributes()
    first, second = vell.VellTestHelperAttributes(), vell.VellTestHelperAttributes()
    first.myInt, second.myInt = 1, 2
    for item in (first, second, second, first):
        root.myVector.append(item)
    member = lambda value, anchor=None: obj("VellTestHelperAttributes",
                                            [("myInt", [plain(str(value))])], anchor=anchor)
    expected = obj("VellTestHelperAttributes", [
        ("myVector", seq([member(1, "ID1"), member(2, "ID0"), alias("ID0"), alias("ID1")]))])
    assert text_of(root) == emit(expected)
    # Every document counts from ID0 again.
    assert text_of(root) == emit(expected)


def test_a_graph_that_holds_itself():
    root = vell.VellTestHelperAttributes()
    root.myVector.append(root)
    expected = obj("VellTestHelperAttributes", [("myVector", seq([alias("ID0")]))], anchor="ID0")
    assert text_of(root) == emit(expected)
    del root.myVector[:]  # the cycle holds the object otherwise


def test_metadata_is_sorted_and_quoted():
    o = vell.VellTestHelperAttributes()
    for key, value in (("zeta", "1"), ("alpha", "x y"), ("mid", "\u00e9")):
        vell.objectMetadata.Set(o, key, value)
    expected = obj("VellTestHelperAttributes",
                   metadata={"zeta": "1", "alpha": "x y", "mid": "\u00e9"})
    assert text_of(o) == emit(expected)


STRUCTURE_LISTS = [
    # (list, its fields, the value appended, the components written)
    ("uint8", [("uint8", 8, 0)], 200, [plain("200")]),
    ("int8", [("int8", 0, 0)], -56, [plain("-56")]),
    ("uint16", [("uint16", 9, 0)], 65535, [plain("65535")]),
    ("int16", [("int16", 1, 0)], -2, [plain("-2")]),
    ("uint32", [("uint32", 10, 0)], 4294967295, [plain("4294967295")]),
    ("int32", [("int32", 2, 0)], -7, [plain("-7")]),
    ("float32", [("float32", 4, 0)], 0.1, [plain("0.1")]),
    ("float32", [("float32", 4, 0)], 1e-8, [plain("0.0")]),  # seven fixed decimals
    ("float16", [("float16", 3, 0)], 0.5, [plain("0.5")]),
    ("string", [("string", 5, 0)], "s\u00e9", [quoted("s\u00e9")]),
    ("mixed", [("float", 4, 0), ("string", 37, 8)], (2.0, ("a", "b")),
     [plain("2.0")] + seq([[quoted("a")], [quoted("b")]], flow=True)),
    ("matrix", [("matrix", 102, 0)], ((1, 0.5, 1e-5, 123456789),) * 4,
     seq([seq([[plain("%g" % v)] for v in (1, 0.5, 1e-5, 123456792.0)], flow=True)] * 4,
         flow=True)),
    ("bool", [("bool", 7, 0)], True, [plain("1")]),
    ("enum", [("enumValue", 10, 0)], 2, [plain("2")]),
]


@pytest.mark.parametrize("name, fields, value, components", STRUCTURE_LISTS)
def test_structure_list_kinds(name, fields, value, components):
    lists = vell.VellTestStructureLists()
    getattr(lists, name).append(value)
    expected = obj("VellTestStructureLists", [(name, structure_list(fields, [[components]]))])
    if len(fields) > 1:
        expected = obj("VellTestStructureLists", [(name, structure_list(
            fields, [[components[:1], components[1:]]]))])
    assert text_of(lists) == emit(expected)


def test_empty_lists_and_dictionaries():
    o = vell.VellTestHelperAttributes()
    o.myInt = 1
    o.myVector.append(vell.VellTestHelperAttributes())
    del o.myVector[:]
    expected = obj("VellTestHelperAttributes", [("myInt", [plain("1")])])
    assert text_of(o) == emit(expected)  # empty containers equal their defaults
    text = text_of(o, skip_defaults=False)
    assert "\nmyVector: []\n" in text and "\nmyDict: []\n" in text
    assert emit(seq([])) == "[]\n"


ZOO_ORDER = ["i32", "f32", "f64", "flag", "inner", "ref", "heapText", "i64", "heapText2",
             "heapWide", "heapWide2", "vec", "weak", "text", "wide", "block", "u8", "i16", "shared",
             "list", "dict", "structures", "parentInt"]


@pytest.mark.parametrize("member, value, text", [
    ("f32", 1.0, "1.0"), ("f32", 0.1, "0.1"),
    ("f32", 12.5, "12.5"), ("f32", 0.25, "0.25"),
    ("f64", 1.0, "1.0"), ("f64", 1e300, double_text(1e300)),
    ("f64", float("inf"), "inf"), ("f64", float("-inf"), "-inf"), ("f64", float("nan"), "nan"),
    ("u8", 200, "-56"), ("u8", 255, "-1"), ("i16", 65535, "-1"), ("i32", -2 ** 31, "-2147483648"),
])
def test_number_texts(member, value, text):
    o = make({"type": "ZooAll", member: value})
    # The contained object and the weak reference never compare equal to their defaults.
    members = [(member, [plain(text)]), ("inner", obj("ZooInner")), ("weak", [plain("null")])]
    expected = obj("ZooAll", sorted(members, key=lambda m: ZOO_ORDER.index(m[0])))
    if member == "f32":
        assert float_text(value) == text
    assert text_of(o) == emit(expected)
