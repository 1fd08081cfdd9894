"""The shared-memory log channel against an independent server process: layout, names,
hashes, registration, the split of long texts, the full-buffer handshake and the failures."""

import os
import threading
import time

import pytest
import vell
import vell_testfixtures as fx

INFO, NOTICE, WARN, ERR = 1, 32, 2, 4


def name_hash(name):
    value = 0
    for ch in name.encode()[:31]:
        c = ch & ~0x20
        c = c - 256 if c >= 128 else c
        value = (value * 32 + c - 65) % (1 << 64)
    return value


def test_announcement_and_text_records(peer):
    name = peer.create()
    assert fx.ShmAttach(name) == 0 and fx.ShmIsAttached()
    fx.ShmWrite("vell", "Main", WARN, "hello")
    fx.ShmWrite("vell", "Main", ERR, "second")
    drained = peer.ask("drain")
    announcement, first, second = drained["records"]
    assert announcement["kind"] == 1 and announcement["channel"] == 1
    assert announcement["pid"] == os.getpid()
    assert announcement["executable"] == os.path.realpath("/proc/self/exe")
    assert announcement["library"].endswith(".so") and announcement["module"] != 0
    assert announcement["sequence"] == 0  # stamped before the first text message counts
    assert (first["kind"], first["channel"], first["severity"], first["text"]) == (2, 1, WARN,
                                                                                  "hello")
    assert first["pid"] == os.getpid() and first["tail"]
    assert (first["sequence"], second["sequence"]) == (1, 2)
    assert first["serial"] == announcement["serial"] == 0
    assert drained["header"]["registrations"] == 1
    assert drained["entries"] == [{"facilityHash": name_hash("vell"), "objectHash": name_hash("Main"),
                                   "facility": "vell", "object": "Main"}]


def test_names_that_hash_alike_share_an_entry(peer):
    name = peer.create()
    assert fx.ShmAttach(name) == 0
    long_a = "x" * 31 + "A"
    long_b = "x" * 31 + "B"
    for facility, obj in [("Fac", "Obj"), ("fAC", "oBJ"), (long_a, "o"), (long_b, "o")]:
        fx.ShmWrite(facility, obj, INFO, "t")
    drained = peer.ask("drain")
    assert len(drained["entries"]) == 2
    assert drained["entries"][1]["facility"] == long_a[:32]
    assert [fx.ShmChannel(f, o)[:2] for f, o in [("Fac", "Obj"), ("fAC", "oBJ"), (long_a, "o"),
                                                  (long_b, "o")]] == [(1, 0), (1, 1), (2, 2),
                                                                      (2, 3)]
    announcements = [r for r in drained["records"] if r["kind"] == 1]
    assert [a["serial"] for a in announcements] == [0, 1, 2, 3]


SPLITS = [
    ("a" * 253, ["a" * 253]),
    ("b" * 254, ["b" * 254]),
    ("c" * 600, ["c" * 253 + "-", "    " + "c" * 249 + "-", "    " + "c" * 98]),
    ("d" * 300 + "\n\n" + "e" * 10 + "\r", ["d" * 253 + "-", "    " + "d" * 47, "e" * 10 + "\r"]),
]


@pytest.mark.parametrize("case", range(len(SPLITS)))
def test_long_texts_are_split_by_lines_and_pieces(peer, case):
    text, pieces = SPLITS[case]
    name = peer.create()
    assert fx.ShmAttach(name) == 0
    # A channel registers once per process: each case has its own.
    fx.ShmWrite("split", "case%d" % case, NOTICE, text)
    records = [r for r in peer.ask("drain")["records"] if r["kind"] == 2]
    assert [r["text"] for r in records] == pieces
    assert len({(r["sequence"], r["counter"]) for r in records}) == 1


def test_muted_and_switched_off_channels(peer):
    name = peer.create()
    assert fx.ShmAttach(name) == 0
    fx.ShmWrite("m", "muted", INFO, "registers")
    fx.ShmWrite("m", "off", INFO, "registers too")
    peer.ask("entry", 0, 0, WARN)
    peer.ask("entry", 1, 1, 0)
    fx.ShmWrite("m", "muted", WARN, "dropped")
    fx.ShmWrite("m", "muted", ERR, "kept")
    texts = [r["text"] for r in peer.ask("drain")["records"] if r["kind"] == 2]
    assert texts == ["registers", "registers too", "kept"]
    # The switched-off channel keeps its index and is written while its entry allows it.
    assert fx.ShmChannel("m", "off")[:1] == (2,)


def test_a_full_channel_table_closes_the_channel(peer):
    name = peer.create()
    assert fx.ShmAttach(name) == 0
    peer.ask("channels", 1000)
    fx.ShmWrite("table", "full", INFO, "no entry for this one")
    fx.ShmWrite("table", "full", INFO, "nor for this one")
    assert fx.ShmChannel("table", "full") == (1001, 0, 0)
    drained = peer.ask("drain")
    assert drained["records"] == [] and drained["header"]["registrations"] == 1


def test_a_channel_registers_again_with_a_new_server(peer):
    first = peer.create()
    assert fx.ShmAttach(first) == 0
    fx.ShmWrite("again", "x", INFO, "to the first server")
    fx.ShmDetach()
    second = peer.create()  # the same peer process serves the new mapping
    assert fx.ShmAttach(second) == 0
    fx.ShmWrite("other", "y", INFO, "takes entry 1 here")
    fx.ShmWrite("again", "x", INFO, "to the second server")
    drained = peer.ask("drain")
    assert [(e["facility"], e["object"]) for e in drained["entries"]] == [("other", "y"),
                                                                         ("again", "x")]
    texts = [(r["channel"], r["text"]) for r in drained["records"] if r["kind"] == 2]
    assert texts == [(1, "takes entry 1 here"), (2, "to the second server")]


def test_full_buffer_waits_for_the_drain(peer):
    name = peer.create(capacity=2)
    assert fx.ShmAttach(name) == 0
    fx.ShmWrite("full", "buffer", INFO, "one")  # announcement and text fill both slots
    writer = threading.Thread(target=fx.ShmWrite, args=("full", "buffer", INFO, "two"))
    writer.start()
    assert peer.ask("waitc", 5000) is True
    assert [r["text"] for r in peer.ask("drain")["records"] if r["kind"] == 2] == ["one"]
    writer.join(10)
    assert not writer.is_alive()
    (record,) = peer.ask("drain")["records"]
    assert (record["slot"], record["text"]) == (0, "two")


def test_flush_waits_until_the_server_has_read(peer):
    name = peer.create()
    assert fx.ShmAttach(name) == 0
    fx.ShmWrite("flush", "x", INFO, "pending")
    flusher = threading.Thread(target=fx.ShmFlush)
    flusher.start()
    assert peer.ask("waitc", 5000) is True
    peer.ask("drain")
    flusher.join(10)
    assert not flusher.is_alive() and fx.ShmIsAttached()


@pytest.mark.parametrize("version, capacity, code", [(6, 8, -2), (7, 8, 0)])
def test_attach_checks_the_version(peer, version, capacity, code):
    name = peer.create(capacity=capacity, version=version)
    assert fx.ShmAttach(name) == code
    assert fx.ShmIsAttached() == (code == 0)


@pytest.mark.parametrize("size", [0, 4096])
def test_a_server_that_shrinks_the_mapping_detaches_the_client(peer, size):
    name = peer.create()
    assert fx.ShmAttach(name) == 0
    fx.ShmWrite("shrink", "before", INFO, "fits")
    os.truncate("/dev/shm/" + name, size)
    fx.ShmWrite("shrink", "after", INFO, "would land past the object's end")
    assert not fx.ShmIsAttached()


# Objects another user owns, or that others may write, are refused with a line that says so.
@pytest.mark.parametrize("change", [
    lambda path: os.chmod(path, 0o666),
    lambda path: os.chmod(path, 0o620),
    pytest.param(lambda path: os.chown(path, 54321, -1),
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="needs to give the object away")),
], ids=["mode 0666", "mode 0620", "another owner"])
def test_foreign_or_shared_objects_are_refused(peer, change):
    name = peer.create()
    change("/dev/shm/" + name)
    fx.ClearLogLines()
    assert fx.ShmAttach(name) == -1
    assert not fx.ShmIsAttached()
    assert any("shared object /%s belongs to user" % name in line and "refused" in line
               for line in fx.LogLines()), fx.LogLines()


def test_attach_failures_without_a_server():
    assert fx.ShmAttach("vtmissing%d" % os.getpid()) == -1
    assert fx.ShmAttach("x" * 29) == -1  # longer than a name slot holds
    assert not fx.ShmIsAttached()


def test_a_second_create_reports_183_and_leaves_the_first(peer):
    name = peer.create()
    assert fx.ShmServerCreate(name, 4) == 183
    assert peer.ask("header")["capacity"] == 64
    own = "vtown%d" % os.getpid()
    assert fx.ShmServerCreate(own, 4) == 0
    assert fx.ShmServerCreate(own, 4) == 183
    assert fx.ShmAttach(own) == 0
    fx.ShmDetach()
    fx.ShmServerClose(own)
    assert not [f for f in os.listdir("/dev/shm") if f.endswith(own)]


@pytest.mark.parametrize("failure", ["stalled", "killed"])
def test_a_dead_or_stalled_server_detaches(peer, failure):
    name = peer.create(capacity=2)
    assert fx.ShmAttach(name) == 0
    fx.ShmSetWaitLimit(300)
    fx.ShmWrite("dead", failure, INFO, "fills the buffer")
    if failure == "stalled":
        peer.ask("hold")
    else:
        peer.kill()
    started = time.monotonic()
    fx.ShmWrite("dead", failure, INFO, "waits, then detaches")
    assert not fx.ShmIsAttached()
    assert time.monotonic() - started < 5
    fx.ShmWrite("dead", failure, INFO, "ignored")


def test_module_attach_reports_without_a_server():
    fx.ClearLogLines()
    vell.AttachToLogServer()
    lines = fx.LogLines()
    assert any("Failed to attach to socket logger" in line or "Socket logger has been attached"
               in line for line in lines)
    assert any("Failed to attach to LogServer" in line for line in lines)
