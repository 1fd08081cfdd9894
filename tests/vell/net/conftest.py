"""Shared fixtures of the marshal tests: the marshal object's policy and statistics restored
after each test, and the dump of bad input sent to a temporary folder."""
import pytest

import vell


@pytest.fixture(autouse=True)
def marshal_state(tmp_path):
    m = vell.marshal
    saved_paths = vell.paths.GetAllSearchPaths()
    vell.paths.SetSearchPath("cache", str(tmp_path))
    yield m
    m.globalsWhitelist = None
    m.collectWhitelist = 0
    m.statStrings = None
    m.statGlobals = None
    m.Flush()
    vell.paths.ClearSearchPaths()
    for key, value in saved_paths.items():
        vell.paths.SetSearchPath(key, value)


@pytest.fixture
def dump_file(tmp_path):
    """Where a failed load leaves its input."""
    return tmp_path / "bogus_stream.marshal"


def fresh(data):
    """A bytes object nobody else holds (a literal is also held by its code object)."""
    return bytes(bytearray(data))
