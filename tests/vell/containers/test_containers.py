"""vell.List and vell.Dict from Python: protocols, methods, copies, searches and vell.classes."""
import operator
import sys

import pytest
import yaml

import vell
import vell_testfixtures as fx


def make_list(n):
    lst = vell.List()
    items = [vell.List() for _ in range(n)]
    for item in items:
        lst.append(item)
    return lst, items


def same(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


class LyingSequence:
    def __len__(self):
        return 5

    def __getitem__(self, i):
        raise ValueError(i)


def dead_wrapper():
    o = fx.VellTestAllTypes()
    fx.KillObject(o)
    return o


def test_dead_wrappers_raise_everywhere():
    for call in (lambda l, d: l.append(d), lambda l, d: d in l, lambda l, d: operator.setitem(l, 0, d),
                 lambda l, d: l.extend([d]), lambda l, d: l.index(d), lambda l, d: d.Find("x.y"),
                 lambda l, d: vell.FindRoute(l, d), lambda l, d: vell.classes.Copy(d)):
        lst, items = make_list(1)
        with pytest.raises((TypeError, RuntimeError, ValueError)):
            call(lst, dead_wrapper())
        assert same(lst, items)


# ---- protocols --------------------------------------------------------------------------

def test_items_negative_indices_and_slices():
    lst, items = make_list(4)
    assert lst[0] is items[0] and lst[-1] is items[3] and lst[-4] is items[0]
    assert same(lst[1:3], items[1:3])
    assert same(lst[-3:-1], items[-3:-1])
    assert len(lst[3:1]) == 0
    assert type(lst[0:1]) is vell.List
    assert lst[0:1].GetInfo() == [[None, None, None], ["IRoot"], 0, 0]
    assert same(list(lst), items)
    assert items[2] in lst and vell.List() not in lst


def held_elements():
    return make_list(3)


def elements_never_wrapped():
    return make_list(3)[0].CloneTo(), None


def elements_whose_wrappers_went():
    lst = vell.List()
    for _ in range(3):
        lst.append(vell.List())
    return lst, None


def embedded_elements():  # an embedded object has no header: its wrapper is found in the set
    owners = [vell.VellTestHelperAttributes() for _ in range(2)]
    embedded = [o.myVector for o in owners]
    lst = vell.List()
    for e in embedded:
        lst.append(e)
    return lst, embedded


def elements_of_a_typed_list():
    owner = vell.VellTestHelperAttributes()
    items = [vell.VellTestHelperAttributes() for _ in range(2)]
    for item in items:
        owner.myVector.append(item)
    return owner.myVector, items


@pytest.mark.parametrize("make", [held_elements, elements_never_wrapped, elements_whose_wrappers_went,
                                  embedded_elements, elements_of_a_typed_list])
def test_iteration_and_items_hand_out_each_element_s_one_wrapper(make):
    lst, held = make()
    first = list(lst)
    assert len(first) == len(lst) and all(x is lst[i] for i, x in enumerate(first))
    assert held is None or same(first, held)
    counts = [sys.getrefcount(x) for x in first]
    for _ in range(3):
        assert same(list(lst), first) and same([lst[i] for i in range(len(lst))], first)
    assert [sys.getrefcount(x) for x in first] == counts


@pytest.mark.parametrize("key, error, text", [
    (4, IndexError, "list index 4 out of range, size is 4"),
    (-5, IndexError, "list index -1 out of range, size is 4"),
    (2 ** 64, IndexError, None),
    (RaisingIndex(), ZeroDivisionError, "index"),
    (slice(0, 4, 2), TypeError, None),
    ("x", TypeError, None),
    (None, TypeError, None),
])
def test_bad_keys_raise(key, error, text):
    lst, items = make_list(4)
    with pytest.raises(error) as raised:
        lst[key]
    if text:
        assert str(raised.value) == text
    with pytest.raises(error):
        lst[key] = items[0]
    assert same(lst, items)


def test_item_assignment_replaces_in_place():
    lst, items = make_list(3)
    new = vell.List()
    lst[1] = new
    assert same(lst, [items[0], new, items[2]])
    del lst[-1]
    assert same(lst, [items[0], new])


@pytest.mark.parametrize("value", [None, "x", 5, vell.Dict, object()])
def test_assigning_a_non_object_is_refused(value):
    lst, items = make_list(2)
    with pytest.raises(TypeError, match="value ain't IRoot guy"):
        lst[0] = value
    with pytest.raises(TypeError, match="value ain't IRoot guy"):
        lst[0:1] = [items[0], value]
    with pytest.raises(TypeError, match="value ain't IRoot guy"):
        value in lst
    assert same(lst, items)


def test_assigning_at_the_count_does_not_grow_the_list():
    lst, items = make_list(2)
    with pytest.raises(IndexError, match="list index 2 out of range, size is 2"):
        lst[2] = vell.List()
    assert same(lst, items)


def test_slice_assignment():
    lst, items = make_list(4)
    lst[:] = lst  # the replacement is taken whole first
    assert same(lst, items)
    new = [vell.List(), vell.List()]
    lst[1:3] = new
    assert same(lst, [items[0]] + new + [items[3]])
    del lst[-2:]
    assert same(lst, [items[0], new[0]])
    lst[5:9] = [items[1]]
    assert same(lst, [items[0], new[0], items[1]])
    for bad in (LyingSequence(), 5, None):
        with pytest.raises((TypeError, ValueError)):
            lst[0:1] = bad
    assert same(lst, [items[0], new[0], items[1]])


def test_full_slice_assignment_is_one_remove_all():
    node = fx.VellTestNode()
    for _ in range(3):
        node.children.append(vell.List())
    kept = list(node.children)
    node.children[:] = [kept[0]]
    assert same(node.children, kept[:1])


@pytest.mark.parametrize("flags", [1, 2, 3])
def test_flagged_lists_refuse_writes_but_not_reads(flags):
    lst = fx.VellTestFlaggedList()
    item = vell.List()
    lst.append(item) if not flags & 1 else None
    lst.flags = flags
    with pytest.raises(RuntimeError, match="No assignments allowed on this list."):
        lst[0] = item
    with pytest.raises(RuntimeError, match="No assignments allowed on this list."):
        del lst[0]
    with pytest.raises(RuntimeError, match="No slicing allowed on this list."):
        lst[0:1] = [item]
    assert len(lst[0:1]) == len(lst)
    assert lst[0:1].GetInfo()[2] == flags


def test_dict_protocol():
    d = vell.Dict()
    a, b = vell.List(), vell.List()
    d["a"] = a
    d["b"] = b
    assert d["a"] is a and len(d) == 2
    assert sorted(d) == ["a", "b"] and list(d) == d.keys() == list(d.iterkeys())
    for key in ("missing", 5, "a\0"):
        with pytest.raises(KeyError) as raised:
            d[key]
        assert raised.value.args[0] == "Key value %r not in dictionary" % (key,)
    with pytest.raises(TypeError, match="value is not a Vell object"):
        d["c"] = 5
    with pytest.raises(TypeError):
        d[5] = a
    del d["a"]
    assert list(d) == ["b"]


def test_numeric_classes():
    one, two = fx.VellTestNumber(), fx.VellTestNumber()
    one.value, two.value = 1, 2
    assert (one + two, two - one, one * two, one / two, -two) == (3, 1, 2, 0.5, -2)
    assert 5 + one == 6  # the foreign left operand is coerced
    other = fx.VellTestOtherNumber()
    with pytest.raises(TypeError, match=r"bad operand type\(s\) for \+"):
        one + other
    with pytest.raises(TypeError, match="bad operand type"):
        one / fx.VellTestNumber()
    with pytest.raises(TypeError):
        "x" + one
    assert bool(one) and not bool(vell.List())


# ---- list methods -----------------------------------------------------------------------

@pytest.mark.parametrize("call, error, text", [
    (lambda l: l.append(5), TypeError, "argument must be a vell object"),
    (lambda l: l.append(), TypeError, "argument must be a vell object"),
    (lambda l: l.insert(0, None), TypeError, "Argument must be a vell object"),
    (lambda l: l.insert(5, vell.List()), IndexError,
     "(unknown) Key 5 out of range, size is 3, by Insert"),
    (lambda l: l.insert(2 ** 40, vell.List()), IndexError, None),
    (lambda l: l.insert(RaisingIndex(), vell.List()), ZeroDivisionError, None),
    (lambda l: l.extend([vell.List(), 5]), TypeError, "elements must be vell objects"),
    (lambda l: l.remove("x"), TypeError, "Item must be vell item."),
    (lambda l: l.remove(vell.List()), RuntimeError, "Item not found"),
    (lambda l: l.removeAt(2 ** 32 - 1), IndexError,
     "(unknown) Key 4294967295 out of range, size is 3, by Remove"),
    (lambda l: l.removeAt(3), IndexError, "(unknown) Key 3 out of range, size is 3, by Remove"),
    (lambda l: l.index(None), TypeError, "Vell item required"),
    (lambda l: l.index(vell.List()), RuntimeError, "Item not found"),
    (lambda l: l.count(1), TypeError, "Vell item required"),
    (lambda l: l.sort(), RuntimeError, "not implemented yet"),
    (lambda l: l.FindByName(5), TypeError, None),
])
def test_list_method_errors(call, error, text):
    lst, items = make_list(3)
    with pytest.raises(error) as raised:
        call(lst)
    if text:
        assert str(raised.value) == text
    assert same(lst, items) or error is TypeError and "elements" in (text or "")


@pytest.mark.parametrize("flags, call, error, text", [
    (1, lambda l, x: l.append(x), RuntimeError, "No appends allowed on this list."),
    (1, lambda l, x: l.insert(0, x), TypeError, "No inserts allowed on this list."),
    (1, lambda l, x: l.extend([x]), RuntimeError, "No extends allowed on this list."),
    (2, lambda l, x: l.pop(), RuntimeError, "No pops allowed on this list."),
    (2, lambda l, x: l.remove(x), RuntimeError, "No removes allowed on this list."),
    (2, lambda l, x: l.removeAt(0), RuntimeError, "No removes allowed on this list."),
    (2, lambda l, x: l.fremove(x), TypeError, "No removes allowed on this list."),
    (4, lambda l, x: l.reverse(), RuntimeError, "No reverse allowed on this list."),
])
def test_list_flags(flags, call, error, text):
    lst = fx.VellTestFlaggedList()
    item = vell.List()
    lst.append(item)
    lst.flags = flags
    with pytest.raises(error, match=text):
        call(lst, item)
    assert same(lst, [item])


def test_list_methods():
    lst, (a, b, c) = make_list(3)
    lst.insert(-1, a)  # -1 appends
    assert lst.count(a) == 2 and lst.count(b) == 1 and lst.index(b) == 1
    assert lst.pop() is a
    lst.reverse()
    assert same(lst, [c, b, a])
    lst.reverse()
    assert lst.fremove(a) is True and same(lst, [c, b])
    assert lst.fremove(a) is False and lst.fremove(None) is False
    lst.extend(lst)
    assert same(lst, [c, b, c, b])
    lst.removeAt(-1)
    with pytest.raises(IndexError, match=r"\(unknown\) Key -1 out of range, size is 0, by GetAt"):
        lst.pop()
    assert vell.List().reverse() is None


def test_find_by_name():
    lst = vell.List()
    named = [fx.VellTestNode() for _ in range(3)]
    for i, node in enumerate(named):
        node.name = "n%d" % i
        lst.append(node)
    lst.insert(0, vell.List())
    assert lst.FindByName("n1") is named[1]
    assert lst.FindByName("x") is None


# ---- copies and searches ----------------------------------------------------------------

def graph():
    root, shared = fx.VellTestNode(), fx.VellTestLeaf()
    root.ref, root.other = shared, shared
    root.children.append(fx.VellTestNode())
    root.children.append(shared)
    return root, shared


def test_clone_keeps_shared_references_shared():
    root, shared = graph()
    shared.ref = shared
    clone = root.CloneTo()
    assert clone.ref is clone.other is clone.children[1]
    assert clone.ref is not shared and clone.ref.ref is clone.ref
    target = fx.VellTestNode()
    assert root.CopyTo(target) is target and target.ref is not shared
    with pytest.raises(TypeError, match="Argument must be a vell object"):
        root.CopyTo(5)
    with pytest.raises(vell.error, match="In CopyTo"):
        root.CopyTo(vell.List())
    assert vell.classes.Copy(root).ref is not shared


def test_copying_a_container_into_itself_keeps_it():
    lst, items = make_list(2)
    assert lst.CopyTo(lst) is lst and same(lst, items)
    d = vell.Dict()
    d["a"] = items[0]
    assert d.CopyTo(d) is d and d["a"] is items[0]


def test_copying_a_dict_replaces_the_targets_entries():
    source, target = vell.Dict(), vell.Dict()
    source["a"] = vell.List()
    target["old"] = vell.List()
    source.CopyTo(target)
    assert target.keys() == ["a"] and target["a"] is not source["a"]


def test_find_by_class():
    root, shared = graph()
    assert root.Find("vell_testfixtures.VellTestLeaf") == [shared]
    assert len(root.Find("vell_testfixtures.VellTestNode")) == 3  # base-class names match
    assert root.Find("vell_testfixtures.VellTestNode", 0) == [root]
    assert root.Find("vell_testfixtures.VellTestNode", 1, 1) == [root]  # pruned at the root
    assert len(root.Find(["vell.List"], 1)) == 1
    paths = root.Find("vell_testfixtures.VellTestLeaf", -1, 0, 1)
    assert len(paths) == 3 and all(p[0] is shared for p in paths)
    for bad in (5, [5], None):
        with pytest.raises(TypeError, match="first argument must be string or sequence of strings"):
            root.Find(bad)
    with pytest.raises(vell.error, match="NoDot"):
        root.Find("NoDot")
    with pytest.raises(TypeError, match="Not enough arguments"):
        vell.classes.Find()
    with pytest.raises(TypeError, match="First argument is not a Vell object"):
        vell.classes.Find(5, "vell.List")


def test_routes_and_interfaces():
    root, shared = graph()
    d = vell.Dict()
    d["k"] = shared
    root.children.append(d)
    routes = vell.FindRoute(root, shared)
    steps = {(s[1], s[2]) for r in routes for s in r[-1:]}
    assert ("ref" in [s[2] for r in routes for s in r]) and (1, 1) in steps and (1, "k") in steps
    assert vell.FindRoute(root, root) == [[]]
    with pytest.raises(ValueError, match="both from and to parameters cannot be None"):
        vell.FindRoute(root, None)
    with pytest.raises(TypeError, match=r"Function expects 2 arguments\."):
        vell.FindRoute(root)
    with pytest.raises(TypeError, match=r"Function expects 2 arguments \(0 optional\)\."):
        vell.FindRoute(root, root, root)
    assert vell.FindInterface(None, "IList") == []
    assert root.children in vell.FindInterface(root, "IList")


def test_validate_and_ref_counts():
    root, shared = graph()
    assert root.Validate() is None
    shared.ref = root
    assert root.Validate() == ["<operand>.ref.ref", "<operand>.other.ref", "<operand>.children.[1].ref"]
    assert vell.classes.GetRefCounts() == (-1, 0)
    assert root.GetRefCounts()[1] >= 1
    assert vell.List().TypeInfo()[0]["classname"] == "List"


# ---- vell.classes -----------------------------------------------------------------------

def test_classes():
    c = vell.classes
    assert (c.maxPendingDeletes, c.pendingDeletesEnabled) == (10000, False)
    with pytest.raises(TypeError, match="Could not match argument 2 to expected type: bool."):
        c.pendingDeletesEnabled = "x"
    assert {t[0]["module"] for t in c.GetClassTypes("vell")} == {"vell"}
    assert c.GetClassTypes("nomodule") == []
    assert {"vell", "vell_testfixtures"} <= {t[0]["module"] for t in c.GetClassTypes()}
    assert c.TypeInfo()[0]["signatures"] == {
        "ProcessAllPendingDeletes": {"rtype": "None", "parameters": (), "optionalCount": 0},
        "GetPersistedClassesReport": {"rtype": "str", "parameters": (), "optionalCount": 0}}
    assert vell.__func_signatures__["FindRoute"] == {
        "rtype": "Any", "parameters": ("IRoot | None", "IRoot | None"), "optionalCount": 0}
    assert vell.__func_signatures__["FindInterface"]["parameters"] == ("IRoot | None", "basestring")
    assert type(c.CreateInstance("vell.List")) is vell.List
    with pytest.raises(vell.error, match="NoDot"):
        c.CreateInstance("NoDot")
    with pytest.raises(TypeError, match="Extra arguments must be sequence"):
        c.CreateInstance("vell.List", "abc")
    target = vell.List()
    ref = c.CreateInstance("vell.VellPythonWeakRef", (target,))
    with pytest.raises(TypeError):
        c.CreateInstance("vell.VellPythonWeakRef", [target])
    assert all(k.count(".") >= 1 for k in c.LiveCount())
    assert c.LiveCount()["vell.List"] >= 1
    assert c.GetTypeInfo(target)[0]["classname"] == "List"
    report = yaml.safe_load(c.GetPersistedClassesReport())
    assert report["VellTestNode"] == [{"name": [23]}, {"ref": [6]}, {"other": [6]}, {"children": [5]}]
    assert c.ProcessAllPendingDeletes() is None
    del ref


# ---- exact orders and events ----------------------------------------------------------------

def test_full_slice_assignment_sends_one_emptied_event():
    node = fx.VellTestNode()
    for _ in range(3):
        node.children.append(vell.List())
    first = node.children[0]
    node.events = ""
    node.children[:] = [first]
    assert node.events == "7 0 0;8 0 0;"
    node.children.append(vell.List())
    node.events = ""
    node.children[0:1] = [vell.List()]
    assert node.events == "9 0 0;8 0 0;"


def four_node_graph():
    root, a, b, c, d = (fx.VellTestNode() for _ in range(5))
    root.ref, root.other = a, b
    root.children.append(c)
    root.children.append(d)
    return root, a, b, c, d


def test_find_visits_the_last_pushed_child_first():
    root, a, b, c, d = four_node_graph()
    assert same(root.Find("vell_testfixtures.VellTestNode"), [root, d, c, b, a])
    paths = root.Find("vell_testfixtures.VellTestNode", -1, 0, 2)
    assert [[x for x in p] for p in paths][1] == [d, root.children, root]
    assert same(root.Find("vell.List"), [n.children for n in (root, d, c, b, a)])


def test_only_persisted_members_lead_the_class_search_on():
    root = fx.VellTestNode()
    hidden = vell.List()
    root.transient = hidden
    assert same(root.Find("vell.List"), [root.children])
    found = vell.FindInterface(root, "IList")
    assert hidden in found and root.children in found and len(found) == 2


def test_route_steps():
    root, a, b, c, d = four_node_graph()
    d_dict = vell.Dict()
    d_dict["k"] = d
    a.ref = d_dict
    routes = vell.FindRoute(root, d)

    def shape(route):
        return [(step[0], step[1], step[2]) for step in route]
    assert shape(routes[0]) == [(root, 0, "ref"), (a, 0, "ref"), (d_dict, 1, "k")]
    assert shape(routes[1]) == [(root, 0, "children"), (root.children, 1, 1)]
    assert len(routes) == 2
    assert vell.FindRoute(b, b) == [[]]


# ---- bad input against every entry ----------------------------------------------------------

class RaisingLen:
    def __len__(self):
        raise ZeroDivisionError("len")

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return vell.List()


BAD = {
    "None": lambda: None, "str": lambda: "text", "bytes": lambda: b"\xff", "huge int": lambda: 2 ** 100,
    "negative huge": lambda: -2 ** 70, "float": lambda: float("nan"), "raising index": RaisingIndex,
    "lying sequence": LyingSequence, "raising len": RaisingLen, "dead wrapper": dead_wrapper,
    "list of junk": lambda: [1, None], "dict": lambda: {"k": 1}, "type": lambda: vell.List,
}

ENTRIES = {
    "l[v]": lambda l, d, v: l[v], "l[v] = x": lambda l, d, v: operator.setitem(l, v, l[0]),
    "l[0] = v": lambda l, d, v: operator.setitem(l, 0, v),
    "l[0:1] = v": lambda l, d, v: operator.setitem(l, slice(0, 1), v),
    "del l[v]": lambda l, d, v: operator.delitem(l, v), "v in l": lambda l, d, v: v in l,
    "append": lambda l, d, v: l.append(v), "insert(v, x)": lambda l, d, v: l.insert(v, l[0]),
    "insert(0, v)": lambda l, d, v: l.insert(0, v), "extend": lambda l, d, v: l.extend(v),
    "remove": lambda l, d, v: l.remove(v), "removeAt": lambda l, d, v: l.removeAt(v),
    "index": lambda l, d, v: l.index(v), "count": lambda l, d, v: l.count(v),
    "FindByName": lambda l, d, v: l.FindByName(v), "CopyTo": lambda l, d, v: l.CopyTo(v),
    "Find": lambda l, d, v: l.Find(v), "Find levels": lambda l, d, v: l.Find("vell.List", v),
    "d[v]": lambda l, d, v: d[v], "d[v] = x": lambda l, d, v: operator.setitem(d, v, l),
    "d[k] = v": lambda l, d, v: operator.setitem(d, "k", v), "del d[v]": lambda l, d, v: operator.delitem(d, v),
    "get": lambda l, d, v: d.get(v), "FindRoute": lambda l, d, v: vell.FindRoute(l, v),
    "FindInterface root": lambda l, d, v: vell.FindInterface(v, "IList"),
    "FindInterface iid": lambda l, d, v: vell.FindInterface(l, v),
    "classes.Copy": lambda l, d, v: vell.classes.Copy(v),
    "classes.GetTypeInfo": lambda l, d, v: vell.classes.GetTypeInfo(v),
    "classes.CreateInstance": lambda l, d, v: vell.classes.CreateInstance(v),
    "classes.CreateInstance extra": lambda l, d, v: vell.classes.CreateInstance("vell.List", v),
    "classes.GetClassTypes": lambda l, d, v: vell.classes.GetClassTypes(v),
    "classes.Find": lambda l, d, v: vell.classes.Find(l, v),
}

# Values some entries take as ordinary input: a key or a name that is simply not there, text
# (bytes as UTF-8), an iterable (a dict's keys, a sequence iterated by index).
ANSWERS = {("del d[v]", "str"), ("get", "str"), ("d[v] = x", "str"), ("FindByName", "str"),
           ("FindInterface root", "None"), ("FindInterface iid", "str"), ("FindInterface iid", "bytes"),
           ("classes.GetClassTypes", "str"), ("extend", "str"), ("extend", "bytes"),
           ("extend", "dict"), ("extend", "lying sequence"), ("extend", "raising len"),
           ("l[0:1] = v", "lying sequence"), ("classes.CreateInstance extra", "list of junk")}


@pytest.mark.parametrize("value", list(BAD))
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_bad_input_raises_and_changes_nothing(entry, value):
    lst, items = make_list(2)
    d = vell.Dict()
    d["a"] = items[0]
    try:
        ENTRIES[entry](lst, d, BAD[value]())
    except Exception:
        pass
    else:
        assert (entry, value) in ANSWERS or entry.startswith("classes.CreateInstance")
    if (entry, value) not in ANSWERS:
        assert same(lst, items)
        assert d.keys() == ["a"] and d["a"] is items[0]


@pytest.mark.parametrize("entry", [len, iter, lambda l: l[0], lambda l: l[0:1], lambda l: vell.List() in l,
                                   bool, lambda l: operator.setitem(l, 0, vell.List())])
def test_protocols_refuse_a_dead_list(entry):
    lst = vell.List()
    lst.append(vell.List())
    fx.KillObject(lst)
    with pytest.raises(RuntimeError, match="no longer valid"):
        entry(lst)


def test_fast_paths_of_the_generic_containers_refuse_a_dead_one():
    d = vell.Dict()
    d["a"] = vell.List()
    lst = vell.List()
    lst.append(vell.List())
    made_while_alive = iter(lst)
    fx.KillObject(d)
    fx.KillObject(lst)
    for entry in (lambda: d["a"], lambda: next(made_while_alive)):
        with pytest.raises(RuntimeError, match="^The Vell object is no longer valid, i.e. NULL$"):
            entry()


def test_entries_that_cannot_be_copied_are_left_out():
    refuses = fx.VellTestInitialized()
    refuses.value = 99  # its Initialize answers false, so every clone of it fails
    d = vell.Dict()
    d["bad"], d["again"], d["good"] = refuses, refuses, vell.List()
    clone = d.CloneTo()
    assert clone.keys() == ["good"]
    lst = vell.List()
    lst.append(vell.List())
    lst.append(refuses)
    with pytest.raises(vell.error):
        lst.CloneTo()
    target = vell.List()
    target.append(vell.List())
    with pytest.raises(vell.error):
        lst.CopyTo(target)
    assert len(target) == 1  # cut back to the elements copied before the failure


DOCS = {
    "append": "L.append(object) -- append object to end",
    "insert": "L.insert(index, object) -- insert object before index",
    "extend": "L.extend(list) -- extend list by appending list elements",
    "pop": "L.pop([index]) -> item -- remove and return item at index (default last)",
    "remove": "L.remove(value) -- remove first occurrence of value",
    "removeAt": "L.removeAt(index) -- remove value at index, if -1 all values are removed",
    "index": "L.index(value) -> integer -- return index of first occurrence of value",
    "count": "L.count(value) -> integer -- return number of occurrences of value",
    "reverse": "L.reverse() -- reverse *IN PLACE*",
    "sort": "L.sort([cmpfunc]) -- sort *IN PLACE*; if given, cmpfunc(x, y) -> -1, 0, 1",
    "fremove": "L.fremove(value) -- returns true if object was removed.  list order is not preserved.",
    "GetInfo": "GetInfo",
    "CopyTo": "Copies data from this object", "CloneTo": "Clones this object, preserving topology",
    "TypeInfo": "Returns various type info for this object", "Validate": "Traverses hierarchy and validates",
    "GetRefCounts": "Returns the python and vell reference counts",
}
DICT_DOCS = {
    "clear": "Remove all items from the dictionary",
    "iterkeys": "Return an iterator over the dictionary's keys.",
    "items": "Return a copy of the dictionary's list of (key, value) pairs.",
    "keys": "Return a copy of the dictionary's list of keys.",
    "values": "Return a copy of the dictionary's list of values.",
}


def test_docstrings():
    lst, d = vell.List(), vell.Dict()
    for name, doc in DOCS.items():
        assert getattr(lst, name).__doc__ == doc, name
    for name, doc in DICT_DOCS.items():
        assert getattr(d, name).__doc__ == doc, name
    assert lst.Find.__doc__.startswith("Find a Prismal class type, or list of path objects to it")
    assert d.get.__doc__.startswith("get( key[, default])")
    assert vell.classes.LiveCount.__doc__ == "Returns a dict of vell objects alive.\n:rtype: dict[str, int]"
    assert vell.FindRoute.__doc__.startswith("Searches for all routes from one object to another.")
    assert "implements the given interface" in vell.FindInterface.__doc__
