"""The stream methods of every IVellStream object, the memory stream and the file stream."""
import os
import threading

import pytest

import vell
from conftest import run_in_tasklet


def memory(data=b""):
    stream = vell.MemStream()
    if data:
        stream.Write(data)
        stream.Seek(0)
    return stream


def test_read_write_and_seek_follow_the_table():
    stream = memory(b"0123456789")
    stream.Seek(4)
    assert stream.Read() == b"456789"
    assert stream.Read() == b""
    stream.Seek(0)
    assert stream.Read(100) == b"0123456789"
    assert stream.Seek(0, 2) is None and stream.pos == 10
    other = vell.MemStream()
    other.Write(b"abcdef", 3)
    other.Write(b"xyz", 0)
    other.Seek(0)
    assert other.Read() == b"abc"


def test_lower_case_names_are_the_same_methods():
    stream = vell.MemStream()
    stream.write(b"hello")
    stream.seek(1)
    assert stream.read(3) == b"ell"


@pytest.mark.parametrize("data", [b"bytes", bytearray(b"bytes"), memoryview(b"bytes"), "bytes"])
def test_write_takes_any_contiguous_buffer_and_str_as_utf8(data):
    stream = vell.MemStream()
    stream.Write(data)
    stream.Write("\u00e4")
    stream.Seek(0)
    assert stream.Read() == b"bytes\xc3\xa4"


def test_write_of_a_non_buffer_fails_with_the_logged_text():
    with pytest.raises(vell.error, match="Need a buffer or string as argument"):
        vell.MemStream().Write(5)


def test_read_allocates_at_most_what_is_left():
    assert memory(b"0123456789").Read(2**40) == b"0123456789"
    stream = memory(b"0123456789")
    stream.Seek(8)
    assert stream.Read(2**31 - 1) == b"89"


def test_seek_failure_raises_and_changes_nothing():
    stream = memory(b"abc")
    with pytest.raises(vell.error):
        stream.Seek(-1, 1)
    assert stream.pos == 0 and stream.size == 3


def test_size_and_pos_are_read_only():
    stream = memory(b"abc")
    with pytest.raises(AttributeError):
        stream.size = 5
    with pytest.raises(AttributeError):
        stream.pos = 1
    assert (stream.size, stream.pos) == (3, 0)


def test_argument_errors_of_the_stream_methods():
    stream = vell.MemStream()
    with pytest.raises(TypeError, match="Function expects 0 arguments \\(1 optional\\)"):
        stream.Read(1, 2)
    with pytest.raises(TypeError, match="Function expects 2 arguments."):
        stream.Write()
    with pytest.raises(TypeError, match="Could not match argument 0 to expected type"):
        stream.Seek("x")


def test_file_stream_reads_whole_files(tree):
    (tree / "ten").write_bytes(b"0123456789")
    (tree / "empty").write_bytes(b"")
    stream = vell.VellFileStream()
    assert stream.ReadEntireFile(str(tree / "ten")) == b"0123456789"
    assert stream.ReadEntireFile(bytes(tree / "empty")) == b""
    with pytest.raises(RuntimeError, match="^Open failed$"):
        stream.ReadEntireFile(str(tree / "missing"))
    with pytest.raises(TypeError, match="Function expects 1 arguments."):
        stream.ReadEntireFile()
    with pytest.raises(ValueError, match="embedded null character in path"):
        stream.ReadEntireFile(str(tree / "ten") + "\0tail")


def test_read_entire_file_with_yield_runs_inline_on_main_and_on_a_worker_in_a_tasklet(tree):
    (tree / "data").write_bytes(b"x" * 100000)
    stream = vell.VellFileStream()
    assert stream.ReadEntireFileWithYield(str(tree / "data")) == b"x" * 100000
    outcome = run_in_tasklet(stream.ReadEntireFileWithYield, str(tree / "data"))
    assert outcome == {"value": b"x" * 100000}
    outcome = run_in_tasklet(stream.ReadEntireFileWithYield, str(tree / "missing"))
    assert isinstance(outcome["error"], RuntimeError)
    assert str(outcome["error"]) == "Open failed"


def test_file_stream_without_a_file_answers_minus_one_and_raises_in_python():
    stream = vell.VellFileStream()
    with pytest.raises(vell.error):
        stream.Seek(0)
    with pytest.raises(vell.error, match="Couldn't Write - file is not open"):
        stream.Write(b"abc")
    assert stream.Read() == b""  # size and position are both -1: nothing is left
    with pytest.raises(vell.error):
        stream.Read(4)
    stream.close()


def test_stream_methods_on_a_file_opened_through_the_paths(tree):
    (tree / "ten").write_bytes(b"0123456789")
    vell.paths.SetSearchPath("res", str(tree))
    stream = vell.paths.open("res:/ten")
    assert stream.Read(4) == b"0123"
    stream.Seek(5)
    assert stream.Read(-1) == b"56789"
    stream.Seek(-3, 2)
    assert stream.Read() == b"789"
    with pytest.raises(vell.error):
        stream.Seek(-100, 1)


def read_atomically(path):
    return vell.AtomicFileRead(path)


def read_entire_file(path):
    return vell.VellFileStream().ReadEntireFile(path)


def read_resource_file(path):
    resfile = vell.ResFile()
    assert resfile.Open(path)
    return resfile.read()


def fifo(tree, body):
    """A named pipe that a thread fills with body once a reader opens it."""
    path = tree / "pipe"
    os.mkfifo(path)

    def fill():
        with open(path, "wb") as pipe:
            pipe.write(body)

    threading.Thread(target=fill, daemon=True).start()
    return str(path)


def regular(tree, body):
    path = tree / "file"
    path.write_bytes(body)
    return str(path)


def generated_by_the_kernel(tree, body):
    return "/proc/self/cmdline"


@pytest.mark.parametrize("read", [read_atomically, read_entire_file, read_resource_file])
@pytest.mark.parametrize("source, body", [
    (fifo, b"through a pipe " * 10000),
    (regular, b""),
    (regular, b"plain"),
    (generated_by_the_kernel, None),
], ids=["fifo", "empty", "plain", "proc"])
def test_files_that_report_no_size_are_read_to_their_end(tree, read, source, body):
    path = source(tree, body)
    expected = body
    if expected is None:
        with open(path, "rb") as plain:
            expected = plain.read()
        assert expected
    assert read(path) == expected


def test_a_seek_before_the_start_says_why():
    with pytest.raises(vell.error, match="Couldn't seek to -1"):
        vell.MemStream().Seek(-1, 1)
