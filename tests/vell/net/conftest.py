"""Shared fixtures of the marshal tests: the marshal object's policy and statistics restored
after each test, and the dump of bad input sent to a temporary folder."""
import pathlib
import tempfile

import pytest

import vell


@pytest.fixture
def scratch():
    """A temporary folder, removed afterwards."""
    with tempfile.TemporaryDirectory() as folder:
        yield pathlib.Path(folder)


@pytest.fixture(autouse=True)
def marshal_state(scratch):
    m = vell.marshal
    saved_paths = vell.paths.GetAllSearchPaths()
    vell.paths.SetSearchPath("cache", str(scratch))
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
def dump_file(scratch):
    """Where a failed load leaves its input."""
    return scratch / "bogus_stream.marshal"


def fresh(data):
    """A bytes object nobody else holds (a literal is also held by its code object)."""
    return bytes(bytearray(data))
