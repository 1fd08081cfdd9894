"""The name policy: the default whitelist, a script's whitelist and collecting mode, against a
dangerous function, a builtin, an allowed class and an unallowed one; refused names run and
import nothing; the cache lasts until Flush, find_global never caches."""
import os
import subprocess
import sys
import types

import pytest

import vell

m = vell.marshal
V1 = b"}\x01"


class Allowed:
    pass


class Unallowed:
    pass


def name(text):
    data = text.encode()
    return V1 + bytes([2, len(data)]) + data


NOT_IN = "HACKER WARNING! object %s is not in whitelist"
BLACK = "HACKER WARNING! object %s is blacklisted"
HERE = __name__

TARGETS = [("posix.system", os.system), ("eval", eval), (f"{HERE}.Allowed", Allowed),
           (f"{HERE}.Unallowed", Unallowed)]

# What each mode does with each target: the object, or the refusal text.
MATRIX = {
    "default": [NOT_IN % "posix.system", NOT_IN % "builtins.eval", NOT_IN % f"{HERE}.Allowed",
                NOT_IN % f"{HERE}.Unallowed"],
    "whitelist": [NOT_IN % "posix.system", NOT_IN % "builtins.eval", Allowed,
                  NOT_IN % f"{HERE}.Unallowed"],
    # Trusted input only: the blacklist misses posix.system.
    "collecting": [os.system, BLACK % "builtins.*", Allowed, Unallowed],
}


def set_mode(mode):
    if mode == "whitelist":
        m.globalsWhitelist = {Allowed: 1}
    elif mode == "collecting":
        m.collectWhitelist = 1


@pytest.mark.parametrize("mode", list(MATRIX))
@pytest.mark.parametrize("index", range(len(TARGETS)), ids=[t[0] for t in TARGETS])
def test_policy_matrix(mode, index):
    set_mode(mode)
    label, obj = TARGETS[index]
    want = MATRIX[mode][index]
    if isinstance(want, str):
        with pytest.raises(RuntimeError) as caught:
            m.Load(name(label))
        assert str(caught.value.args[1]) == want
        with pytest.raises(RuntimeError, match="HACKER WARNING"):
            m.Save(obj)
        module, _, attr = label.rpartition(".")
        with pytest.raises(RuntimeError, match="HACKER WARNING"):
            m.find_global(module or "builtins", attr)
    else:
        assert m.Load(name(label)) is want
        assert m.Load(m.Save(obj)) is want


def test_the_default_whitelist_lets_our_stream_type_through():
    assert m.globalsWhitelist is None
    assert m.Load(m.Save(vell.MarshalStream)) is vell.MarshalStream
    stream = m.Save(b"xy")
    assert bytes(m.Load(m.Save(stream))) == bytes(stream)


def test_collecting_mode_records_what_it_allowed():
    m.collectWhitelist = 1
    assert m.Load(name(f"{HERE}.Allowed")) is Allowed
    assert m.globalsWhitelist == {Allowed: (HERE, "Allowed")}


PROBE = "marshal_probe_module"


@pytest.fixture
def probe(scratch):
    """A module that leaves a marker file when imported, and a marker path for commands."""
    marker = scratch / "marker"
    (scratch / f"{PROBE}.py").write_text(
        f"open({str(marker)!r}, 'w').close()\ndef run():\n    pass\n")
    sys.path.insert(0, str(scratch))
    yield marker
    sys.path.remove(str(scratch))
    sys.modules.pop(PROBE, None)


def reduce_call(callable_name, argument):
    target = callable_name.encode()
    arg = argument.encode()
    return (V1 + b"\x22\x2c" + bytes([2, len(target)]) + target + b"\x25\x13" + bytes([len(arg)])
            + arg + b"--")


@pytest.mark.parametrize("mode", ["default", "whitelist"])
def test_refused_reductions_and_pickles_run_and_import_nothing(mode, probe):
    set_mode(mode)
    command = f"touch {probe}"
    hostile = [
        reduce_call("posix.system", command),
        reduce_call("os.system", command),
        name(f"{PROBE}.run"),
        V1 + b"\x21\x80\x02cposix\nsystem\nq\x00X" + bytes([len(command), 0, 0, 0]) + command.encode()
        + b"\x85R.",
        V1 + b"\x21\x80\x02c" + PROBE.encode() + b"\nrun\n)R.",
    ]
    for data in hostile:
        with pytest.raises(RuntimeError) as caught:
            m.Load(data)
        assert "HACKER WARNING" in str(caught.value.args[1])
    assert not probe.exists()
    assert PROBE not in sys.modules


def test_python_2_names_in_pickles_are_mapped(marshal_state):
    marshal_state.globalsWhitelist = {len: 1}
    data = V1 + b"\x21\x80\x02c__builtin__\nlen\nq\x00."
    assert m.Load(data) is len
    assert m.Load(name("__builtin__.len")) is len


def test_the_cache_lasts_until_flush_and_find_global_never_caches():
    m.globalsWhitelist = {Allowed: 1}
    assert m.Load(name(f"{HERE}.Allowed")) is Allowed
    assert m.find_global(HERE, "Allowed") is Allowed
    m.globalsWhitelist.clear()  # the same dict, narrowed in place: the cache stays
    assert m.Load(name(f"{HERE}.Allowed")) is Allowed
    with pytest.raises(RuntimeError, match="not in whitelist"):
        m.find_global(HERE, "Allowed")
    m.Flush()
    with pytest.raises(RuntimeError):
        m.Load(name(f"{HERE}.Allowed"))


# (policy a name is resolved under, the narrower policy set next, the name, its refusal)
NARROWING = [
    ({"globalsWhitelist": {Allowed: 1}}, {"globalsWhitelist": None}, f"{HERE}.Allowed",
     NOT_IN % f"{HERE}.Allowed"),
    ({"globalsWhitelist": {eval: 1}}, {"collectWhitelist": 1}, "eval", BLACK % "builtins.*"),
]


@pytest.mark.parametrize("wide, narrow, label, refusal", NARROWING)
def test_setting_the_policy_empties_the_cache(wide, narrow, label, refusal):
    for key, value in wide.items():
        setattr(m, key, value)
    assert m.Load(name(label)) is not None
    for key, value in narrow.items():
        setattr(m, key, value)
    with pytest.raises(RuntimeError) as caught:
        m.Load(name(label))
    assert str(caught.value.args[1]) == refusal


LAZY = r"""
import concurrent.futures, pickle, sys, vell
before = set(sys.modules)
try:
    vell.marshal.Load(sys.argv[1].encode("latin-1"))
except RuntimeError:
    pass
print(sorted(set(sys.modules) - before))
"""


@pytest.mark.parametrize("data", [
    name("concurrent.futures.ProcessPoolExecutor"),
    V1 + b"\x21\x80\x02cconcurrent.futures\nProcessPoolExecutor\n.",
], ids=["name", "pickle"])
def test_a_refused_name_runs_no_module_code(data):
    # The package's lazy __getattr__ would import its process pool and some forty modules.
    out = subprocess.run([sys.executable, "-c", LAZY, data.decode("latin-1")],
                         capture_output=True, text=True, check=True, env=dict(os.environ))
    assert out.stdout.strip() == "[]", out.stderr


class Config:
    __slots__ = ()
    admin = 0


sub_module = types.ModuleType("sub_module")
sub_module.admin = 0


def global_then_build(attribute, state):
    return (V1 + b"\x21\x80\x02c" + HERE.encode() + b"\n" + attribute.encode() + b"\n"
            + state + b"b.")


ADMIN = b"}X\x05\x00\x00\x00adminK\x01s"


@pytest.mark.parametrize("target, state", [
    (Config, b"N" + ADMIN + b"\x86"),  # slot state: setattr on the class
    (sub_module, ADMIN),  # dict state: the module's own dict
], ids=["class", "module"])
def test_a_pickle_cannot_build_a_class_or_a_module(target, state):
    m.globalsWhitelist = {target: 1}
    with pytest.raises(RuntimeError, match="BUILD refused"):
        m.Load(global_then_build(next(k for k, v in globals().items() if v is target), state))
    assert target.admin == 0


def test_stat_globals_counts_names():
    m.globalsWhitelist = {Allowed: 1}
    m.statGlobals = {}
    m.Load(name(f"{HERE}.Allowed"))
    m.find_global(HERE, "Allowed")
    assert m.statGlobals == {f"TY_GLOBAL: {HERE}.Allowed": 1, f"cPickle: {HERE}.Allowed": 1}


def test_find_global_takes_exactly_two_arguments():
    with pytest.raises(TypeError, match="load_global expected 2 arguments, got 1"):
        m.find_global("os")


def test_a_refusal_from_plain_python():
    code = ("import vell\n"
            "try:\n"
            "    vell.marshal.Load(b'}\\x01\\x02\\x0cposix.system')\n"
            "except RuntimeError as e:\n"
            "    print(e.args[1])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    assert out.stdout.strip() == "HACKER WARNING! object posix.system is not in whitelist"
