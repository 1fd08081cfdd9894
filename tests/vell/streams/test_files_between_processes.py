"""File access that other processes share: whole-file reads against an appender, a create
refused by a sharing violation, and a write cut short by the file-size limit."""
import os
import subprocess
import sys
import textwrap

import pytest

import vell

CHILD_ENV = dict(os.environ)


def run_child(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          env=CHILD_ENV, capture_output=True, text=True, timeout=timeout)


APPENDER = """
    import sys, vell
    path, count = sys.argv[1], int(sys.argv[2])
    record = b"R" * 4095 + b"\\n"
    written = 0
    while written < count:
        try:
            stream = vell.paths.open(path, "a")
        except RuntimeError:
            continue  # a reader holds it: try again
        stream.Write(record)
        del stream
        written += 1
"""


def test_whole_file_reads_see_whole_records_or_open_failed(tree):
    path = tree / "log"
    path.write_bytes(b"")
    appender = subprocess.Popen([sys.executable, "-c", textwrap.dedent(APPENDER), str(path), "200"],
                                env=CHILD_ENV)
    reader = vell.VellFileStream()
    outcomes = set()
    try:
        while appender.poll() is None:
            try:
                data = reader.ReadEntireFile(str(path))
            except RuntimeError as error:
                assert str(error) == "Open failed"
                outcomes.add("busy")
                continue
            assert len(data) % 4096 == 0
            assert data == (b"R" * 4095 + b"\n") * (len(data) // 4096)
            outcomes.add("read")
    finally:
        appender.wait(timeout=60)
    assert appender.returncode == 0
    assert len(reader.ReadEntireFile(str(path))) == 200 * 4096
    assert "read" in outcomes


def test_a_create_refused_by_a_sharing_violation_truncates_nothing(tree):
    path = tree / "shared"
    path.write_bytes(b"keep me")
    holder = vell.paths.open(str(path), "a")  # denies other reads and writes
    vell.paths.SetSearchPath("res", str(tree))
    result = run_child("""
        import sys, vell
        vell.paths.SetSearchPath("res", sys.argv[1])
        print(vell.ResFile().Create("res:/shared"))
    """, tree)
    assert result.stdout.strip() == "0", result.stderr
    del holder
    assert path.read_bytes() == b"keep me"


def test_a_write_cut_short_by_the_file_size_limit_raises(tree):
    result = run_child("""
        import resource, signal, sys, vell
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        stream = vell.paths.open(sys.argv[1], "w")
        stream.Write(b"a" * 600)
        try:
            stream.Write(b"b" * 600)
        except vell.error as error:
            print("raised", error)
        else:
            print("no error")
    """, tree / "limited")
    assert result.stdout.startswith("raised Couldn't Write"), result.stdout + result.stderr
    assert (tree / "limited").stat().st_size == 1000
