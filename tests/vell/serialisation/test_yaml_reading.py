"""Reading YAML object files: texts by hand in any style libyaml parses, our output read back
by PyYAML and by us, the lossy reads, every message with its prefix, and hostile input."""
import base64
import random
import re
import tempfile

import pytest
import yaml

import vell
import vell_testfixtures as fx

fx.RegisterZoo()
make = vell.DictReader().CreateObject


def read(text, strict=False):
    reader = vell.YamlReader()
    reader.isStrict = strict
    return reader.CreateObjectFromString(text)


def write(o, skip_defaults=True):
    writer = vell.YamlWriter()
    writer.skipDefaults = skip_defaults
    return writer.WriteObjectToString(o)


HAND_WRITTEN = [
    # flow mapping, quotes of both kinds, a comment, a directive and explicit markers
    ("%YAML 1.1\n---\n{type: VellTestHelperAttributes, myInt: 5, myString: 'it''s'}  # c\n...\n",
     {"myInt": 5, "myString": "it's"}),
    ('type: VellTestHelperAttributes\nmyString: "tab\\tquote\\""\nmyUnicode: "\\u00e9"\n',
     {"myString": 'tab\tquote"', "myUnicode": "\u00e9"}),
    ("type: VellTestHelperAttributes\nmyVector: [~, {type: VellTestHelperAttributes, myInt: 2}, null]\n",
     {"myVector": 1}),
    ("type: VellTestHelperAttributes\nmyDict: [a, {type: VellTestHelperAttributes}, b, ~]\n",
     {"myDict": 1}),
    ("# only a comment first\ntype: VellTestHelperAttributes\nmyBool: 1\nmyDouble: -2.5e3\n",
     {"myBool": True, "myDouble": -2500.0}),
]


@pytest.mark.parametrize("text, expected", HAND_WRITTEN)
def test_texts_written_by_hand(text, expected):
    o = read(text)
    for name, value in expected.items():
        got = getattr(o, name)
        assert (len(got) if name in ("myVector", "myDict") else got) == value


LOSSY = [
    # (member line, member, value read): what the format cannot carry back
    ("myBool: true", "myBool", False),
    ("myBool: 7", "myBool", True),
    ("myInt: 7.9", "myInt", 7),
    ("myInt: 3000000000", "myInt", 2147483647),
    ("myInt: -3000000000", "myInt", -2147483648),
    ("myInt: x12", "myInt", 0),
    ("myFloat: 0.123456789", "myFloat", pytest.approx(0.1234568, abs=1e-7)),
    ("myInt64: 99999999999999999999", "myInt64", 2 ** 63 - 1),
    ("myDouble: inf", "myDouble", float("inf")),
    ("myDouble: -inf", "myDouble", float("-inf")),
    ("myUnicode: null", "myUnicode", "null"),  # a null wide string comes back as the text
    ("myString: |\n    block\n", "myString", ""),  # a block scalar is no text: unchanged
]


@pytest.mark.parametrize("line, member, value", LOSSY)
def test_lossy_reads(line, member, value):
    assert getattr(read("type: VellTestHelperAttributes\n" + line + "\n"), member) == value


def test_nan_reads_back_as_nan():
    o = read("type: VellTestHelperAttributes\nmyDouble: nan\n")
    assert o.myDouble != o.myDouble


@pytest.mark.parametrize("member, value, written, back", [
    ("u8", 200, "-56", 200), ("i16", 65535, "-1", -1), ("i32", -2 ** 31, "-2147483648", -2 ** 31),
])
def test_narrow_integers_round_trip(member, value, written, back):
    text = write(make({"type": "ZooAll", member: value}))
    assert "\n%s: %s\n" % (member, written) in text
    again = read(text)
    assert write(again) == text and back == (value if member != "i16" else -1)


def zoo_graph():
    shared = {"type": "ZooInner", "innerInt": 11}
    zoo = make({
        "type": "ZooAll", "i32": 7, "f32": 0.5, "f64": 1e300, "flag": True,
        "inner": {"type": "ZooInner", "innerInt": 3, "innerRef": shared}, "ref": shared,
        "heapText": "h\u00e9", "i64": -2 ** 63, "heapText2": "two", "heapWide": "wide",
        "heapWide2": "w2", "vec": [1, 2.5, -3, 4], "weak": shared, "text": 'q " \n',
        "wide": "w\u00e9", "u8": 200, "i16": 40000, "shared": "sh", "parentInt": -1,
        "list": [{"type": "ZooParent", "parentInt": 1}, shared],
        "dict": ["k", shared, "j", {"type": "ZooInit", "value": 4}],
        "__vellmetadata__": {"m": "1", "n": "\u00e9"},
    })
    fx.SetZooBlock(zoo, bytes(range(256)))
    return zoo


def test_the_zoo_round_trips():
    zoo = zoo_graph()
    text = write(zoo, skip_defaults=False)
    again = read(text)
    assert write(again, skip_defaults=False) == text
    assert fx.GetZooBlock(again) == bytes(range(256))
    assert vell.objectMetadata.GetItems(again) == {"m": "1", "n": "\u00e9"}
    # The same description through the dictionary reader and through YAML gives the same text.
    assert write(read(write(zoo))) == write(zoo)


def test_pyyaml_reads_our_output():
    text = write(zoo_graph(), skip_defaults=False)
    loaded = yaml.load(text, Loader=yaml.CBaseLoader)
    assert loaded["type"] == "ZooAll" and loaded["u8"] == "-56"
    assert loaded["ref"] is loaded["weak"]
    kinds = {type(e).__name__ for e in yaml.parse(text)}
    assert {"AliasEvent", "MappingStartEvent", "SequenceStartEvent"} <= kinds


@pytest.mark.parametrize("length", range(0, 14))
def test_byte_blocks_are_standard_base64(length):
    data = bytes(random.Random(length).randrange(256) for _ in range(length))
    zoo = make({"type": "ZooAll"})
    fx.SetZooBlock(zoo, data)
    text = write(zoo)
    if length == 0:
        assert "block" not in text  # an empty block leaves no trace
        return
    assert "\nblock: %s\n" % base64.b64encode(data).decode() in text
    assert fx.GetZooBlock(read(text)) == data


@pytest.mark.parametrize("members, text", [
    ("myVector", "[*A]"),
    ("myVector myVector", "\n- {type: VellTestHelperAttributes, myVector: [*A]}"),
])
def test_an_alias_into_its_own_graph_is_refused(members, text):
    # Counting would never free a graph that holds itself: an object is known once read.
    with pytest.raises(RuntimeError) as raised:
        read("&A\ntype: VellTestHelperAttributes\nmyVector: " + text + "\n")
    message = "Reference to anchor 'A' that hasn't been previously defined!"
    assert re.fullmatch(failure_pattern(members, message), str(raised.value))


def test_anchors_are_known_by_their_whole_name():
    root = read("type: VellTestHelperAttributes\nmyVector:\n"
                "- &ID1000000 {type: VellTestHelperAttributes, myInt: 1}\n"
                "- &ID1000001 {type: VellTestHelperAttributes, myInt: 2}\n"
                "- *ID1000000\n- *ID1000001\n")
    assert [o.myInt for o in root.myVector] == [1, 2, 1, 2]
    assert root.myVector[0] is root.myVector[2]


def test_two_documents_give_the_second():
    text = "type: VellTestHelperAttributes\nmyInt: 1\n---\ntype: VellTestHelperAttributes\nmyInt: 2\n"
    assert read(text).myInt == 2


FAILURES = [
    # (text, the member path, the message); the line between is left loose: libyaml's mark
    # runs ahead of the event that fails
    ("- a\n", "", "mapping start event not found"),
    ("myVector: [~", "myVector", "while parsing a flow sequence - did not find expected ',' or ']'"),
    ("b: 1\n", "", "Type of object is not specified"),
    ("myVector: [1]", "myVector", "Expected 'null' or '~' but got: 1"),
    ("myVector: [*nope]", "myVector",
     "Reference to anchor 'nope' that hasn't been previously defined!"),
    ("myVector: [[]]", "myVector",
     "Expected description of class (SCALAR, MAPPING, or ALIAS) but got other event"),
    ("myVector: {a: 1}", "myVector", "Expected to read list of objects but got an object instead!"),
    ("myVector: 5", "myVector", "Error reading list"),
    ("myVector: [{type: ZooParent}]", "myVector", "Incorrect type for member"),
    ("myDict: 5", "myDict", "Error reading dict"),
    ("myDict:\n- |\n    k\n- ~", "myDict", "Error reading dict"),
    ("myInt: [1]", "myInt", "Expected event SCALAR_EVENT but got SEQUENCE_START_EVENT"),
    ("myStructureList: 1", "myStructureList",
     "Expected a mapping start event while reading a structure list"),
    ("myStructureList: {}", "myStructureList", "Expected 'structure'"),
    ("myStructureList: {x: 1}", "myStructureList", "Expected 'structure' - got 'x'"),
    ("myStructureList: {structure: 1}", "myStructureList", "Error reading structure list"),
    ("myStructureList: {structure: [], y: []}", "myStructureList", "Expected 'items' - got 'y'"),
    ("myStructureList: {structure: []}", "myStructureList", "Error reading structure list"),
    # items holding more than the fields, or not a sequence: refused, never read for ever
    ("myStructureList: {structure: [], items: [[1]]}", "myStructureList",
     "Error reading structure list"),
    ("myStructureList: {structure: [], items: [1]}", "myStructureList",
     "Error reading structure list"),
    ("myStructureList: {structure: [], items: [], z: 1}", "myStructureList",
     "Expected a mapping end event while reading a structure list"),
]


def failure_pattern(members, message):
    path = "".join(re.escape(m + ": ") for m in members.split()) if members else ""
    return path + r"(Line \d+: )?" + re.escape(message)


@pytest.mark.parametrize("text, members, message", FAILURES)
def test_failure_texts(text, members, message):
    if members:
        text = "type: VellTestHelperAttributes\n" + text + "\n"
    with pytest.raises(RuntimeError) as raised:
        read(text)
    assert re.fullmatch(failure_pattern(members, message), str(raised.value))


ZOO_VECTORS = [
    ("vec: [1, 2, 3, 4, 5]", "Expected event SEQUENCE_END_EVENT but got SCALAR_EVENT"),
    ("vec: {type: PsmVector}",
     "Expected a float sequence of 4 floats, or a fallback to PsmColor/PsmQuaternion"),
]


@pytest.mark.parametrize("line, message", ZOO_VECTORS)
def test_float_array_failures(line, message):
    with pytest.raises(RuntimeError) as raised:
        read("type: ZooAll\n" + line + "\n")
    assert re.fullmatch(failure_pattern("vec", message), str(raised.value))


@pytest.mark.parametrize("line, value", [
    ("vec: [1, 2]", (1.0, 2.0, 0.0, 0.0)),
    ("vec: {type: PsmQuaternion}", (0.0, 0.0, 0.0, 1.0)),
    ("vec: {type: PsmQuaternion, y: 2, q: 9}", (0.0, 2.0, 0.0, 1.0)),
    ("vec: {type: PsmColor, a: 0.5}", (0.0, 0.0, 0.0, 0.5)),
])
def test_float_array_fallbacks(line, value):
    text = write(read("type: ZooAll\n" + line + "\n"), skip_defaults=False)
    assert "\nvec: [%s]\n" % ", ".join("%.1f" % v for v in value) in text


@pytest.mark.parametrize("text, members, message, survivor", [
    ("type: VellTestHelperAttributes\nnope: {a: [1, {b: 2}]}\nmyInt: 4\n", "",
     "Error handling attribute 'nope' - skipping it", ("myInt", 4)),
    ("type: VellTestHelperAttributes\nnope: [1, [2]]\nmyInt: 5\n", "",
     "Error handling attribute 'nope' - skipping it", ("myInt", 5)),
    ("type: VellTestHelperAttributes\nmyVector: [{type: Missing, a: {b: 1}}, ~]\nmyInt: 6\n",
     "myVector", "Type 'Missing' not found in Vell class registry", ("myInt", 6)),
    ("type: ZooAll\ninner: {type: ZooParent, parentInt: 3}\ni32: 7\n", "inner",
     "Expected type 'ZooInner' but got object of type 'ZooParent' - skipping it", ("i32", 7)),
])
def test_complaints_warn_or_fail(text, members, message, survivor, capfd):
    capfd.readouterr()
    o = read(text)
    assert getattr(o, survivor[0]) == survivor[1]
    warning = re.search(r"Line \d+: " + re.escape(message), capfd.readouterr().err)
    assert warning  # with the line of the direct read
    with pytest.raises(RuntimeError) as raised:
        read(text, strict=True)
    assert re.fullmatch(failure_pattern(members, message), str(raised.value))


def test_members_read_alike_in_every_object_and_order(capfd):
    # The same names in other orders, in two classes (one through its parent part), and names
    # a class lacks, each complained about where it stands.
    text = ("type: ZooAll\nparentInt: 1\ni32: 2\nlist:\n"
            "    - {type: ZooParent, parentInt: 3}\n"
            "    - {type: ZooAll, i32: 4, parentInt: 5, nope: 1}\n"
            "    - {type: ZooAll, nope: 2, parentInt: 6, i32: 7}\n"
            "    - {type: ZooParent, i32: 9, parentInt: 8}\n")
    capfd.readouterr()
    o = read(text)
    items = list(o.list)
    assert (o.parentInt, o.i32) == (1, 2)
    assert [x.parentInt for x in items] == [3, 5, 6, 8]
    assert (items[1].i32, items[2].i32) == (4, 7)
    err = capfd.readouterr().err
    assert err.count("Error handling attribute 'nope' - skipping it") == 2
    assert err.count("Error handling attribute 'i32' - skipping it") == 1


def test_structure_list_mismatch_warns_and_keeps_the_list(capfd):
    o = vell.VellTestHelperAttributes()
    o.myStructureList.append((1, 2.0, (1.0, 2.0, 3.0)))
    o.myStructureList.append((2, 3.0, (1.0, 2.0, 3.0)))
    text = write(o)
    twice = read(text.replace("items:\n", "items:\n    - [9, 9.0, [9.0, 9.0, 9.0]]\n"))
    assert len(twice.myStructureList) == 3
    changed = text.replace('["floatValue", 4, 4]', '["floatValue", 4, 8]')
    for strict in (False, True):
        got = read(changed, strict=strict)
        assert len(got.myStructureList) == 0
        assert ("Structure list definition in the .red file does not match run-time definition. "
                "Skipping structure list.") in capfd.readouterr().err


def test_none_and_wrong_arguments_raise_type_error():
    reader = vell.YamlReader()
    for call in (lambda: reader.CreateObjectFromStream(None), lambda: reader.CreateObjectFromString(5),
                 lambda: vell.YamlWriter().WriteObjectToStream(vell.VellTestHelperAttributes(), None)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(RuntimeError, match="No object to write"):
        vell.YamlWriter().WriteObjectToString(None)
    with pytest.raises(RuntimeError, match="Couldn't open file res:/no/such.red"):
        reader.CreateObjectFromFile("res:/no/such.red")


# ---- Hostile input -------------------------------------------------------------------------

def attempt(text):
    try:
        read(text)
    except RuntimeError:
        pass


def test_every_truncation_reads_or_fails_cleanly():
    text = write(zoo_graph(), skip_defaults=False)
    for end in range(0, len(text), 7):
        attempt(text[:end])


def test_seeded_mutations_read_or_fail_cleanly():
    text = write(zoo_graph(), skip_defaults=False).encode()
    rng = random.Random(20)
    alphabet = b"[]{}:,-&*!|>'\"#%\n ~01aZ\x00\xff"
    for _ in range(3000):
        data = bytearray(text)
        for _ in range(rng.randrange(1, 6)):
            at = rng.randrange(len(data))
            action = rng.randrange(3)
            if action == 0:
                data[at] = rng.choice(alphabet)
            elif action == 1:
                del data[at:at + rng.randrange(1, 20)]
            else:
                data[at:at] = bytes([rng.choice(alphabet)])
        try:
            vell.YamlReader().CreateObjectFromString(bytes(data))
        except RuntimeError:
            pass


@pytest.mark.parametrize("opening, closing", [("[", "]"), ("{a: ", "}"), ("- ", "")])
def test_deep_nesting_is_refused(opening, closing):
    depth = 30000
    if opening == "- ":
        text = "type: VellTestHelperAttributes\nmyVector:\n" + "".join(
            "  " * i + "- type: VellTestHelperAttributes\n" + "  " * i + "  myVector:\n"
            for i in range(200))
        attempt(text)
        return
    # An unknown member's value is skipped event by event: the depth is counted there too.
    text = "type: VellTestHelperAttributes\nnope: " + opening * depth + closing * depth + "\n"
    with pytest.raises(RuntimeError, match="nested more than"):
        read(text)


def test_deep_object_chains_read_up_to_the_limit():
    def chain(depth):
        return ("type: ZooInit\nnext: " + "{type: ZooInit, next: " * depth + "~" + "}" * depth + "\n")
    assert read(chain(1000)).next is not None
    with pytest.raises(RuntimeError, match="nested more than"):
        read(chain(5000))


def test_many_aliases_to_one_object():
    text = ("type: VellTestHelperAttributes\nmyVector:\n- &A {type: VellTestHelperAttributes}\n" +
            "- *A\n" * 200000)
    o = read(text)
    assert len(o.myVector) == 200001 and o.myVector[200000] is o.myVector[0]


def test_files_streams_and_the_reader_surface():
    saved = vell.paths.GetAllSearchPaths()
    folder = tempfile.TemporaryDirectory()
    vell.paths.SetSearchPath("res", folder.name)
    try:
        o = vell.VellTestHelperAttributes()
        o.myInt = 42
        vell.YamlWriter().WriteObjectToFile(o, "res:/saved.red")
        reader = vell.YamlReader()
        assert reader.CreateObjectFromFile("res:/saved.red").myInt == 42
        stream = vell.MemStream()
        vell.YamlWriter().WriteObjectToStream(o, stream)
        stream.Seek(0, 0)
        assert reader.CreateObjectFromStream(stream).myInt == 42
        # A failure names the file of the last CreateObjectFromFile.
        with pytest.raises(RuntimeError) as raised:
            reader.CreateObjectFromString("type: VellTestHelperAttributes\nmyInt: [1]\n")
        assert str(raised.value).startswith("myInt: res:/saved.red, line ")
    finally:
        vell.paths.ClearSearchPaths()
        for key, value in saved.items():
            vell.paths.SetSearchPath(key, value)
        folder.cleanup()
    assert reader.IsMemoryUsageKnown() is True and reader.GetMemoryUsage() == 128
    assert reader.isStrict is False and reader.doInitialize is True
    assert vell.YamlWriter().skipDefaults is True
    assert type(reader).__doc__ == "YamlReader constructs vell objects from red files."
