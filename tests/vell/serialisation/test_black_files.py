"""Black files from Python: vell's bytes against an independent encoding of the same graph,
vell reading files it did not write, round trips through memory streams, and the texts."""
import os
import struct
import tempfile

import pytest
import vell

from blackcodec import Obj, Text, encode, tables

ATTRIBUTES = "VellTestHelperAttributes"


def write(obj):
    stream = vell.MemStream()
    vell.BlackWriter().WriteObjectToStream(obj, stream)
    stream.Seek(0, 0)
    return stream.Read(-1)


def read(data):
    stream = vell.MemStream()
    stream.Write(data)
    stream.Seek(0, 0)
    return vell.BlackReader().CreateObjectFromStream(stream)


def test_null_root_is_24_bytes_and_reads_as_none():
    assert write(None) == encode(None)
    assert len(encode(None)) == 24
    assert read(encode(None)) is None


def test_default_object_and_plain_members_match_the_codec():
    assert write(vell.VellTestHelperAttributes()) == encode(Obj(ATTRIBUTES))
    obj = vell.VellTestHelperAttributes()
    obj.myString, obj.myUnicode, obj.myBool = "text", "w\U0001F600\udc80", True
    obj.myInt, obj.myFloat, obj.myDouble, obj.myInt64 = -3, 1.5, 2.25, 1 << 40
    obj.sharedString = "text"  # stored once in the table
    expected = Obj(ATTRIBUTES, [("myString", "str", "text"), ("myUnicode", "wstr", "w\U0001F600\udc80"),
                                ("myBool", "bool", 1), ("myInt", "i32", -3), ("myFloat", "f32", 1.5),
                                ("myDouble", "f64", 2.25), ("myInt64", "i64", 1 << 40),
                                ("sharedString", "str", "text")])
    assert write(obj) == encode(expected)
    back = read(encode(expected))
    assert (back.myString, back.myUnicode, back.myBool, back.myInt, back.myFloat, back.myDouble,
            back.myInt64, back.sharedString) == ("text", "w\U0001F600\udc80", True, -3, 1.5, 2.25,
                                                 1 << 40, "text")


def test_sharing_lists_with_repeats_and_dictionaries_match_the_codec():
    obj = vell.VellTestHelperAttributes()
    item = vell.VellTestHelperAttributes()
    item.myInt = 7
    obj.myVector.append(item)
    obj.myVector.append(item)
    obj.myDict["key"] = item
    shared = Obj(ATTRIBUTES, [("myInt", "i32", 7)])
    expected = Obj(ATTRIBUTES, [("myVector", "list", [shared, shared]),
                                ("myDict", "dict", [("key", shared)])])
    assert write(obj) == encode(expected)
    back = read(encode(expected))
    assert back.myVector[0] is back.myVector[1] is back.myDict["key"]
    assert back.myVector[0].myInt == 7


def test_a_null_list_element_is_dropped():
    back = read(encode(Obj(ATTRIBUTES, [("myVector", "list", [None, Obj(ATTRIBUTES), None])])))
    assert len(back.myVector) == 1


def test_structure_string_slots_are_table_indexes():
    lists = vell.VellTestStructureLists()
    lists.string.append("alpha")
    lists.string.append("beta")
    lists.mixed.append((0.5, ("alpha", "gamma")))
    mixed = struct.pack("<f", 0.5) + bytes(4)
    expected = Obj("VellTestStructureLists", [
        ("string", "structs", (8, [[Text("alpha")], [Text("beta")]])),
        ("mixed", "structs", (24, [[mixed, Text("alpha"), Text("gamma")]])),
    ])
    assert write(lists) == encode(expected)
    back = read(encode(expected))
    assert list(back.string) == ["alpha", "beta"]
    assert list(back.mixed) == [(0.5, ("alpha", "gamma"))]
    assert list(lists.string) == ["alpha", "beta"]  # the written list keeps its strings


def test_strings_are_listed_in_order_of_first_use():
    writer = vell.BlackWriter()
    assert writer.GetStrings() == [] and writer.GetWStrings() == []
    obj = vell.VellTestHelperAttributes()
    obj.myUnicode = "wide"
    obj.myDict["key"] = vell.VellTestHelperAttributes()
    writer.WriteObjectToStream(obj, vell.MemStream())
    assert writer.GetStrings() == [ATTRIBUTES, "myUnicode", "myDict", "key"]
    assert writer.GetWStrings() == ["wide"]
    assert writer.currentVersion == 1
    assert tables(write(obj)) == (writer.GetStrings(), writer.GetWStrings())
    assert vell.BlackReader().GetVersionsSupported() == [1]


@pytest.mark.parametrize("data, text", [
    (b"", "Invalid file"),
    (struct.pack("<III", 0xB1ACF11E, 2, 2), "Invalid file"),
    (struct.pack("<IIIH", 0xB1ACF11E, 1, 1, 0), "String table is invalid"),
    (struct.pack("<IIIHIHB", 0xB1ACF11E, 1, 2, 0, 3, 0, 0), "Wide string table is invalid"),
    (encode(None)[:-4], "Reading out of bounds"),
    (encode(Obj("NoSuchClass")), "Failed to create an instance of NoSuchClass"),
    (encode(Obj(ATTRIBUTES, [("nope", "i32", 1)])), "Invalid attribute: nope"),
    (encode(Obj(ATTRIBUTES, [("myInt", "i32", 1)]))[:-1], "Reading out of bounds"),
    (encode(Obj(ATTRIBUTES, [("myVector", "list", [Obj(ATTRIBUTES, [("nope", "i32", 1)])])])),
     "myVector: Invalid attribute: nope"),
    (encode(Obj(ATTRIBUTES, [("myVector", "list", [Obj("VellTestStructureLists")])])),
     "myVector: Incorrect type for member"),
    (encode(Obj(ATTRIBUTES, [("myStructureList", "structs", (4, []))])),
     "myStructureList: Structure is not compatible with data in file"),
])
def test_failures_raise_runtime_error_with_their_text(data, text):
    with pytest.raises(RuntimeError) as caught:
        read(data)
    assert str(caught.value) == text


def test_arguments_are_checked():
    with pytest.raises(TypeError):
        vell.BlackReader().CreateObjectFromStream(None)
    with pytest.raises(TypeError):
        vell.BlackWriter().WriteObjectToStream(None, None)
    with pytest.raises(TypeError):
        vell.BlackWriter().WriteObjectToStream(3, vell.MemStream())
    with pytest.raises(RuntimeError) as caught:
        vell.BlackReader().CreateObjectFromFile("res:/no/such/file.black")
    assert str(caught.value).startswith("Couldn't open file ")


def test_a_file_round_trip_leaves_nothing_behind():
    obj = vell.VellTestHelperAttributes()
    obj.myInt = 12
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "graph.black")
        assert vell.BlackWriter().WriteObjectToFile(obj, path) is None
        assert vell.BlackReader().CreateObjectFromFile(path).myInt == 12


def test_a_proxied_object_is_built_when_first_asked_for():
    item = Obj(ATTRIBUTES, [("myInt", "i32", 7)])
    proxy = Obj("VellObjectProxy", [("object", "ref", item)])
    back = read(encode(Obj(ATTRIBUTES, [("myDict", "dict", [("p", proxy), ("q", item)])])))
    built = back.myDict["p"]
    assert not built.isResident
    assert back.myDict.get("q") is None  # the same graph's reference to it reads as null
    assert built.object.myInt == 7 and built.isResident
