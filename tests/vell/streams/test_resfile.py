"""ResFile: opening by resource path, creating, closing, reading and its Python surface."""
import pytest

import vell

P = vell.paths


@pytest.fixture
def res(tree):
    (tree / "res").mkdir()
    (tree / "res" / "ten").write_bytes(b"0123456789")
    P.SetSearchPath("res", f"{tree}/res")
    return tree / "res"


def test_a_closed_resource_file_reads_nothing_and_closes_nothing():
    resfile = vell.ResFile()
    assert resfile.read() == b""
    assert resfile.Close() == 0 and resfile.close() == 0
    assert resfile.size == -1
    resfile.seek(4)  # the stream's answer is not reported


def test_open_reads_through_the_paths_and_open_always_returns_itself(res):
    resfile = vell.ResFile()
    assert resfile.Open("res:/ten") is True
    assert resfile.size == 10
    assert resfile.read(4) == b"0123"
    resfile.seek(2, 1)
    assert resfile.read() == b"6789"
    assert resfile.OpenAlways("res:/ten") is resfile
    assert resfile.open("res:/ten", 1) is resfile
    assert resfile.read(100) == b"0123456789"
    assert resfile.Close() == 1


def test_a_failed_open_keeps_an_unopened_file_stream(res):
    resfile = vell.ResFile()
    assert resfile.Open("res:/missing") is False
    assert resfile.size == -1
    with pytest.raises(vell.error, match="^Couldn't open file$"):
        resfile.OpenAlways("res:/missing")
    assert resfile.Close() == 1


def test_open_for_writing_creates_the_local_file_without_asking_the_file_systems(res):
    resfile = vell.ResFile()
    assert resfile.Open("res:/new.bin", 0) is True
    resfile.Write(b"written")
    resfile.Close()
    assert (res / "new.bin").read_bytes() == b"written"


def test_create_truncates_and_a_failed_create_keeps_the_held_stream(res):
    resfile = vell.ResFile()
    assert resfile.Create("res:/ten") == 1
    resfile.Write(b"ab")
    assert resfile.Create("res:/../outside") == 0  # refused: the written file stays held
    resfile.Seek(0)
    assert resfile.Read() == b"ab"
    resfile.Close()
    assert (res / "ten").read_bytes() == b"ab"


def test_file_exists_and_argument_errors(res):
    resfile = vell.ResFile()
    assert resfile.FileExists("res:/ten") is True
    assert resfile.FileExists("res:/nope") is False
    with pytest.raises(TypeError, match="Function expects 1 arguments."):
        resfile.FileExists()
    with pytest.raises(TypeError, match="Function expects 1 arguments \\(1 optional\\)."):
        resfile.Open("a", 1, 2)
    with pytest.raises(ValueError, match="embedded null character in path"):
        resfile.Create("res:/a\0b")


def test_seek_beyond_the_end_of_a_held_memory_stream_extends_it(res):
    stream = P.GetFileContentsWithYield("res:/ten")
    stream.Seek(20)
    assert stream.size == 20
