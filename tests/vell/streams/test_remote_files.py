"""Remote files against a real HTTP server on 127.0.0.1: the file cache's downloads, checks and
copies, its index, the remote file system behind the paths object, and the network stream."""
import hashlib
import itertools
import os
import subprocess
import sys
import threading
import time
import tracemalloc

import pytest

import vell
from remote_test_server import OVERSTATED_SIZE, RemoteTestServer, generated, inflating_body

cache = vell.remoteFileCache
serial = itertools.count()


@pytest.fixture(scope="module")
def server():
    running = RemoteTestServer().start()
    yield running
    running.stop()


@pytest.fixture
def remote(server, tmp_path):
    """The cache pointed at the server and a fresh folder; its settings restored afterwards."""
    names = ["server", "backupServer", "prefix", "cacheFolder", "verifyContentsOnSave",
             "verifyContentsOnLoad", "thresholdForWarningLongDownloads",
             "thresholdForAbortingLongDownloads", "lowestTransferRate", "lowestTransferRateWindow"]
    saved = {name: getattr(cache, name) for name in names}
    cache.server = server.url
    cache.backupServer = ""
    cache.prefix = "/ok/"
    cache.cacheFolder = str(tmp_path)
    yield server
    for name, value in saved.items():
        setattr(cache, name, value)


def listed(body, size=None, md5=None, resname="b.red"):
    """A new file on the server, listed in the index under a res path of its own."""
    name = "f%d" % next(serial)
    return name, add_line("res:/t%s/%s" % (name, resname), name, body, size, md5)


def add_line(resPath, name, body, size=None, md5=None):
    RemoteTestServer.current.files[name] = body
    cache.AddFileIndex("%s,%s,%s,%d\n" % (resPath, name, hashlib.md5(body).hexdigest()
                                          if md5 is None else md5,
                                          len(body) if size is None else size))
    return resPath


@pytest.fixture(autouse=True)
def current_server(server):
    RemoteTestServer.current = server


def counter(name):
    """A statistic's running count (counters only grow, so their peak is their value)."""
    return vell.statistics.Find("Vell/RemoteFileCache/" + name).peak


def wait_for_log(capfd, text, bound=5.0):
    """The log's warnings and errors reach stderr from the logging thread: waits for text."""
    seen = ""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        seen += capfd.readouterr().err
        if text in seen:
            return seen
        time.sleep(0.02)
    raise AssertionError("not logged: %r in %r" % (text, seen))


def test_round_trip_then_a_hit_without_a_request(remote, tmp_path):
    body = b"0123456789"
    name, path = listed(body)
    used = cache.filesUsedFromCache
    downloaded = cache.filesDownloaded
    first = cache.GetStreamFromPath(path)
    assert type(first).__name__ == "VellRemoteStream" and first.read() == body
    cache.WaitForCopies()  # the copy is stored in the background
    assert os.listdir(tmp_path) == [name] and (tmp_path / name).read_bytes() == body
    assert cache.filesDownloaded == downloaded + 1
    requests = remote.count(name)
    second = cache.GetStreamFromPath("res:" + path[4:].upper())  # found by its normal form
    assert type(second).__name__ == "VellFileStream" and second.read() == body
    assert remote.count(name) == requests and cache.filesUsedFromCache == used + 1


def test_index_lines_and_directories(remote):
    name, path = listed(b"abc")
    directory = path.rsplit("/", 1)[0]
    assert cache.isdir(directory) and cache.isdir(directory + "/")
    assert cache.ListDir(directory) == ["b.red"]
    with pytest.raises(RuntimeError, match="Directory not found"):
        cache.ListDir("res:/nowhere%d" % next(serial))
    # An upper-case line is never found; a later line replaces an earlier one; LF or NUL ends a
    # line, CR stays in the field, the last line needs no ending.
    tag = next(serial)
    cache.AddFileIndex("RES:/U%d/A.RED,u,d,1\n" % tag)
    assert not cache.FileExists("res:/u%d/a.red" % tag)
    cache.AddFileIndex("res:/r%d/a,old,d,1\n\nres:/r%d/a,new,d,2\0res:/r%d/b,n,d\r,3" %
                       (tag, tag, tag))
    assert cache.FileExists("res:/r%d/a" % tag) and cache.FileExists("res:/r%d/b" % tag)
    assert sorted(cache.ListDir("res:/r%d" % tag)) == ["a", "b"]


@pytest.mark.parametrize("fileName", ["", "/etc/x", "a/../b", "a//b", "a\\b", "c:x", "a?b",
                                      "a#b", "a\tb", "x\x01"])
def test_an_unsafe_file_name_skips_its_line(remote, fileName):
    path = "res:/unsafe%d/a" % next(serial)
    cache.AddFileIndex("%s,%s,d,1\n" % (path, fileName))
    assert not cache.FileExists(path)


@pytest.mark.parametrize("field, size", [("10", 10), ("  +7x", 7), ("-3", -3), ("abc", 0),
                                         ("99999999999", 2147483647)])
def test_size_field_reads_like_atoi(remote, field, size):
    # Seen through a download of that many bytes: only the matching size succeeds.
    body = generated(size) if 0 < size < 100 else b"xy"
    name = "s%d" % next(serial)
    RemoteTestServer.current.files[name] = body
    path = "res:/size%d/a" % next(serial)
    cache.AddFileIndex("%s,%s,%s,%s" % (path, name, hashlib.md5(body).hexdigest(), field))
    if len(body) == size:
        assert cache.GetStreamFromPath(path).read() == body
    else:
        with pytest.raises(RuntimeError, match="Size does not match expected value"):
            cache.GetStreamFromPath(path)


def test_faults(remote, tmp_path, capfd):
    body = generated(200)
    cases = [
        # (prefix, backup prefix, index size, error, text logged)
        ("/404/", None, None, "Couldn't download file", "HTTP response code: 404"),
        ("/reset/", None, None, "Couldn't download file", "curl_easy_perform() failed"),
        ("/partial/", None, None, None, "reported partial file download"),
        ("/partial/", None, 400, "Couldn't download file", "curl_easy_perform() failed"),
        ("/ok/", None, 201, "Size does not match expected value", None),
    ]
    for prefix, _, size, error, logged in cases:
        cache.prefix = prefix
        name, path = listed(body, size=size)
        capfd.readouterr()
        if error:
            with pytest.raises(RuntimeError, match=error):
                cache.GetStreamFromPath(path)
            assert not (tmp_path / name).exists()
        else:
            assert cache.GetStreamFromPath(path).read() == body
        if logged:
            wait_for_log(capfd, logged)
    cache.WaitForCopies()
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".tmp")]


def test_primary_and_backup(remote, capfd):
    body = b"from the backup"
    cache.prefix = "/"
    cases = [
        # (primary, backup, served, primary failures, backup failures)
        ("/404", "", False, 1, 0),
        ("/500", "/ok", True, 1, 0),
        ("/404", "/500", False, 1, 1),
    ]
    for primary, backup, served, primaryFailures, backupFailures in cases:
        name, path = listed(body)
        cache.server = remote.url + primary
        backup = remote.url + backup if backup else ""
        cache.backupServer = backup
        before = counter("FailedPrimary"), counter("FailedBackup")
        capfd.readouterr()
        if served:
            assert cache.GetStreamFromPath(path).read() == body
            wait_for_log(capfd, "retrying from backup server")
        else:
            with pytest.raises(RuntimeError, match="Couldn't download file"):
                cache.GetStreamFromPath(path)
            wait_for_log(capfd, "HTTP response code: " + primary[1:])
        assert counter("FailedPrimary") - before[0] == primaryFailures
        assert counter("FailedBackup") - before[1] == backupFailures


def test_checksums(remote, tmp_path):
    body = b"checked contents"
    flipped = bytes([body[0] ^ 1]) + body[1:]
    name, path = listed(body, md5=hashlib.md5(flipped).hexdigest())
    corrupt = counter("CorruptDownloads")
    with pytest.raises(RuntimeError, match="Checksum does not match expected value"):
        cache.GetStreamFromPath(path)
    assert not (tmp_path / name).exists()
    assert counter("CorruptDownloads") == corrupt + 1
    # The digest is compared byte for byte: upper case never matches.
    name, path = listed(body, md5=hashlib.md5(body).hexdigest().upper())
    with pytest.raises(RuntimeError, match="Checksum does not match expected value"):
        cache.GetStreamFromPath(path)
    # A changed copy is fetched again while checked on load, used as it is while not.
    name, path = listed(body)
    cache.GetStreamFromPath(path)
    cache.WaitForCopies()
    (tmp_path / name).write_bytes(flipped)
    corrupt = counter("CorruptFiles")
    assert cache.GetStreamFromPath(path).read() == body
    cache.WaitForCopies()
    assert (tmp_path / name).read_bytes() == body
    assert counter("CorruptFiles") == corrupt + 1
    (tmp_path / name).write_bytes(flipped)
    cache.verifyContentsOnLoad = False
    assert cache.GetStreamFromPath(path).read() == flipped
    # A copy of the wrong size is corrupt even so.
    (tmp_path / name).write_bytes(body[:-1])
    assert cache.GetStreamFromPath(path).read() == body


def test_a_link_in_the_cache_is_replaced(remote, tmp_path):
    body = b"not through a link"
    name, path = listed(body)
    decoy = tmp_path / "decoy"
    decoy.write_bytes(b"elsewhere")
    os.symlink(decoy, tmp_path / name)
    assert cache.GetStreamFromPath(path).read() == body
    cache.WaitForCopies()
    assert not (tmp_path / name).is_symlink() and decoy.read_bytes() == b"elsewhere"
    # A link to nothing as well.
    name, path = listed(body)
    os.symlink(tmp_path / "nothing", tmp_path / name)
    assert cache.GetStreamFromPath(path).read() == body
    cache.WaitForCopies()
    assert (tmp_path / name).read_bytes() == body and not (tmp_path / name).is_symlink()


def test_a_link_below_the_cache_folder_is_never_followed(remote, tmp_path):
    folder, outside = tmp_path / "cache", tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    os.symlink("../outside", folder / "sub")
    cache.cacheFolder = str(folder)
    body = b"stays inside"
    leaf = "ok%d.z" % next(serial)
    path = add_line("res:/link%d/a" % next(serial), "sub/" + leaf, body)
    assert cache.GetStreamFromPath(path).read() == body  # stored nowhere
    cache.WaitForCopies()
    assert os.listdir(outside) == []
    # Nor is a file behind the link read, or removed as a corrupt copy.
    (outside / leaf).write_bytes(b"planted")
    assert cache.GetStreamFromPath(path).read() == body
    assert os.listdir(outside) == [leaf] and (outside / leaf).read_bytes() == b"planted"


FULL = r"""
import resource, signal, sys, vell
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
cache = vell.remoteFileCache
cache.server, cache.prefix, cache.cacheFolder = sys.argv[1], "/ok/", sys.argv[2]
cache.AddFileIndex(sys.argv[3])
print(len(cache.GetStreamFromPath(sys.argv[4]).read()))
"""


def test_a_store_that_cannot_write_says_why(remote, tmp_path):
    body = generated(100000)  # past the child's file size limit: writing fails as on a full disk
    name = "full%d" % next(serial)
    remote.files[name] = body
    line = "res:/%s/a,%s,%s,%d\n" % (name, name, hashlib.md5(body).hexdigest(), len(body))
    done = subprocess.run([sys.executable, "-c", FULL, remote.url, str(tmp_path), line,
                           "res:/%s/a" % name], capture_output=True, text=True, timeout=30)
    assert done.stdout.strip() == str(len(body)), done.stderr  # served all the same
    assert "Failed to write file %s.tmp: File too large" % (tmp_path / name) in done.stderr
    assert "Failed to rename" not in done.stderr
    assert os.listdir(tmp_path) == []


def test_error_body_and_stalls(remote):
    name, path = listed(b"error")
    with pytest.raises(RuntimeError, match="Couldn't download file"):
        cache.GetStreamFromPath(path)
    cache.thresholdForAbortingLongDownloads = 1.0
    for prefix in ["/stall/", "/mute/"]:
        cache.prefix = prefix
        name, path = listed(generated(100))
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="Couldn't download file"):
            cache.GetStreamFromPath(path)
        assert time.monotonic() - started < 5.0


def resident(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)


def peak_growth(action):
    """The resident bytes the action added at its peak (the peak is reset before it)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = resident("VmRSS")
    action()
    return resident("VmHWM") - before


@pytest.mark.parametrize("prefix", ["/flood/", "/gzip/"])
def test_a_body_past_its_promised_size_ends_the_download(remote, tmp_path, capfd, prefix):
    promised = 10
    cache.prefix = prefix
    name, path = listed(generated(promised))
    inflating_body()  # made before the measurement: the server lives in this process

    def download():
        with pytest.raises(RuntimeError, match="Couldn't download file"):
            cache.GetStreamFromPath(path)

    assert peak_growth(download) <= 2 * promised + (16 << 20)
    wait_for_log(capfd, "the body is larger than the expected 10 bytes")
    assert os.listdir(tmp_path) == []


def test_a_drip_fed_download_ends_within_the_rate_window(remote):
    assert (cache.lowestTransferRate, cache.lowestTransferRateWindow) == (100, 60.0)
    cache.lowestTransferRate = 1000
    cache.lowestTransferRateWindow = 1.0
    cache.prefix = "/trickle/"
    name, path = listed(generated(200))  # 10 s at a byte every 50 ms, never a stall
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="Couldn't download file"):
        cache.GetStreamFromPath(path)
    assert time.monotonic() - started < 8.0  # hang guard only


def test_a_redirect_loop_ends_at_the_cap(remote):
    cache.prefix = "/loop/"
    name, path = listed(b"never served")
    with pytest.raises(RuntimeError, match="Couldn't download file"):
        cache.GetStreamFromPath(path)
    assert remote.count(name) == 1 + 10


def test_an_empty_listed_file_is_fetched_then_read_from_its_copy(remote, tmp_path):
    name = "empty%d" % next(serial)
    add_line("res:/%s/e.black" % name, name, b"")
    vell.paths.RegisterFileSystemBeforeLocal("Remote")
    try:
        for _ in range(2):
            assert vell.paths.open("res:/%s/e.red" % name).read() == b""
        assert (tmp_path / name).read_bytes() == b""
        assert remote.count(name) == 1
    finally:
        vell.paths.UnregisterFileSystem("Remote")


def test_slow_download_warns(remote, capfd):
    cache.thresholdForWarningLongDownloads = 0.2
    cache.prefix = "/slow/"
    name, path = listed(b"slowly")
    assert cache.GetStreamFromPath(path).read() == b"slowly"
    wait_for_log(capfd, "sec total; ")


def test_index_download_reuses_its_copy(remote, tmp_path):
    body = b"indexed"
    name = "i%d" % next(serial)
    remote.files[name] = body
    remote.files[name + ".idx"] = ("res:/idx%s/a.black,%s,%s,%d\n" % (
        name, name, hashlib.md5(body).hexdigest(), len(body))).encode()
    assert cache.DownloadFileIndex(name + ".idx")
    assert (tmp_path / (name + ".idx")).exists()
    assert cache.FileExists("res:/idx%s/a.black" % name)
    requests = remote.count()
    assert cache.DownloadFileIndex(name + ".idx")
    assert remote.count() == requests
    assert not cache.DownloadFileIndex("missing%d.idx" % next(serial))


def test_remote_file_system_behind_the_paths_object(remote, tmp_path):
    body = b"black data"
    name = "rf%d" % next(serial)
    path = add_line("res:/%s/b.black" % name, name, body)
    vell.paths.RegisterFileSystemBeforeLocal("Remote")
    try:
        assert vell.paths.exists("res:/%s/b.red" % name)
        assert vell.paths.listdir("res:/%s" % name) == ["b.red"]
        assert vell.paths.ResolvePath("res:/%s/b.red" % name) == str(tmp_path / name)
        assert not vell.paths.FileExistsLocally(path)
        assert vell.paths.open("res:/%s/b.red" % name).read() == body
        assert vell.paths.FileExistsLocally(path)
    finally:
        vell.paths.UnregisterFileSystem("Remote")


def test_connections_are_reused(remote):
    bodies = [listed(b"reuse %d" % i) for i in range(3)]
    cache.GetStreamFromPath(bodies[0][1])  # the pool has a connection to the server now
    before = remote.connections
    for _, path in bodies[1:]:
        cache.GetStreamFromPath(path)
    assert remote.connections == before
    # Two at once need two: the slow handler keeps the first one busy.
    cache.prefix = "/slow/"
    slow = [listed(b"concurrent %d" % i) for i in range(2)]
    before = remote.connections
    threads = [threading.Thread(target=cache.GetStreamFromPath, args=(path,))
               for _, path in slow]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=20)
    assert remote.connections - before == 1  # one new, one from the pool


CHILD = r"""
import sys, vell
cache = vell.remoteFileCache
cache.server, cache.prefix, cache.cacheFolder = sys.argv[1], "/drip/", sys.argv[2]
cache.AddFileIndex(sys.argv[3])
print("start", flush=True)
cache.GetStreamFromPath(sys.argv[4])
"""


def test_a_killed_download_leaves_no_copy(remote, tmp_path):
    body = generated(400000)
    name = "k%d" % next(serial)
    line = "res:/kill%s/a,%s,%s,%d\n" % (name, name, hashlib.md5(body).hexdigest(), len(body))
    remote.files[name] = body
    child = subprocess.Popen([sys.executable, "-c", CHILD, remote.url, str(tmp_path), line,
                              "res:/kill%s/a" % name], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    try:
        assert child.stdout.readline().strip() == b"start"
        time.sleep(0.5)
        child.kill()
    finally:
        child.wait(timeout=10)
        child.stdout.close()
    assert not (tmp_path / name).exists()
    (tmp_path / (name + ".tmp")).write_bytes(b"stale")  # and a stale half copy
    cache.AddFileIndex(line)
    assert cache.GetStreamFromPath("res:/kill%s/a" % name).read() == body
    cache.WaitForCopies()
    assert (tmp_path / name).read_bytes() == body
    assert not (tmp_path / (name + ".tmp")).exists()


def test_racing_processes_leave_one_whole_copy(remote, tmp_path):
    body = generated(200000)
    name = "race%d" % next(serial)
    remote.files[name] = body
    line = "res:/%s/a,%s,%s,%d\n" % (name, name, hashlib.md5(body).hexdigest(), len(body))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, remote.url, str(tmp_path), line,
                                  "res:/%s/a" % name], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL) for _ in range(3)]
    for child in children:
        assert child.wait(timeout=30) == 0
    assert os.listdir(tmp_path) == [name] and (tmp_path / name).read_bytes() == body


MANY = r"""
import sys, vell
cache = vell.remoteFileCache
cache.server, cache.prefix, cache.cacheFolder = sys.argv[1], "/ok/", sys.argv[2]
cache.AddFileIndex(sys.argv[3])
for path in sys.argv[4:]:
    cache.GetStreamFromPath(path)
"""


def test_copies_still_queued_at_exit_are_stored_whole(remote, tmp_path):
    # The child leaves as soon as its last request returns, its copies still being written.
    files = {"q%d" % next(serial): generated(1000 + 50000 * i) for i in range(6)}
    remote.files.update(files)
    index = "".join("res:/%s/a,%s,%s,%d\n" % (name, name, hashlib.md5(body).hexdigest(), len(body))
                    for name, body in files.items())
    done = subprocess.run([sys.executable, "-c", MANY, remote.url, str(tmp_path), index] +
                          ["res:/%s/a" % name for name in files], capture_output=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(files)
    for name, body in files.items():
        assert (tmp_path / name).read_bytes() == body


PROXIED = r"""
import sys, vell
cache = vell.remoteFileCache
cache.server, cache.prefix, cache.cacheFolder = sys.argv[1], "/ok/", sys.argv[2]
cache.verifyContentsOnSave = False
cache.AddFileIndex("res:/proxied/a,gen10,,10\n")
stream = cache.GetStreamFromPath("res:/proxied/a")
print(len(stream.read()))
"""


@pytest.mark.parametrize("proxy, bypass, target", [
    # Nothing listens on port 1: a request there succeeds only through the proxy.
    ("{url}", "", "http://127.0.0.1:1"),
    ("http={url};https=127.0.0.1:1", "", "http://127.0.0.1:1"),
    ("127.0.0.1:1", "127.0.0.1", "{url}"),  # bypassed: straight to the server
])
def test_proxy_settings_from_the_environment(remote, tmp_path, proxy, bypass, target):
    host = remote.url[len("http://"):]
    env = dict(os.environ, VELL_PROXY=proxy.format(url=host), VELL_PROXY_BYPASS=bypass)
    env.pop("http_proxy", None)
    before = remote.count()
    done = subprocess.run([sys.executable, "-c", PROXIED, target.format(url=remote.url),
                           str(tmp_path)], env=env, capture_output=True, timeout=30)
    assert done.stdout.strip() == b"10", done.stderr
    assert remote.count() == before + 1
    proxied = remote.requests[-1].startswith("http://")
    assert proxied == (target != "{url}")


# The network stream.

def test_network_stream_reads(remote):
    remote.files["n16384"] = generated(16384)
    for size in [16384, 16385, 40000]:
        body = generated(size)
        stream = vell.VellNetworkStream(remote.url + "/drip/gen%d" % size)
        assert stream.size == size  # from the header, before the body
        assert stream.read(10) == body[:10] and stream.tell() == 10
        assert stream.read(16380) == body[10:16390]
        assert stream.read() == body[16390:]
        stream.seek(0)
        assert stream.read() == body
        stream.close()
        stream.close()
        assert stream.size == 0  # at once: nothing is coming
        with pytest.raises(ValueError, match="I/O operation on closed file"):
            stream.read(1)
        with pytest.raises(ValueError, match="I/O operation on closed file"):
            stream.tell()


def test_network_stream_without_a_length(remote):
    body = generated(20000)  # about 20 pieces, 20 ms apart
    stream = vell.VellNetworkStream(remote.url + "/chunked/gen20000")
    assert stream.read(10) == body[:10]
    assert stream.tell() == 10  # before the end: the size is not known yet
    assert stream.size == 20000  # once the transfer ended
    assert stream.read(10 ** 9) == body[10:]
    stream.seek(0)
    assert stream.read() == body


def test_network_stream_failures(remote):
    stream = vell.VellNetworkStream(remote.url + "/404/gen10")
    with pytest.raises(OSError):
        stream.read()
    assert stream.size == 0
    stream = vell.VellNetworkStream(remote.url + "/stall/gen100000")
    assert stream.read(1) == b"\0"
    started = time.monotonic()
    stream.close()
    assert time.monotonic() - started < 5.0  # the stall itself lasts 10 s


@pytest.mark.parametrize("mode, size, count", [
    ("ok", 100000, None), ("ok", 100000, 10 ** 9), ("ok", 100000, 70000),
    ("unsized", 300000, None),  # the result grows as the bytes arrive
    ("unsized", 300000, 10 ** 9), ("unsized", 300000, 200000),
    ("ok", 0, None), ("unsized", 0, None), ("ok", 10, 0), ("ok", 10, -1),
])
def test_network_stream_read_sizes(remote, mode, size, count):
    body = generated(size)
    stream = vell.VellNetworkStream(remote.url + "/%s/gen%d" % (mode, size))
    wanted = body if count is None else body[:max(count, 0)]
    assert (stream.read() if count is None else stream.read(count)) == wanted
    assert stream.tell() == len(wanted)
    stream.seek(0)
    assert stream.read() == body and stream.size == size


def test_network_stream_reserves_a_bounded_result_for_an_announced_size(remote):
    remote.end_overstated.clear()
    stream = vell.VellNetworkStream(remote.url + "/overstated/gen1000")
    assert stream.size == OVERSTATED_SIZE  # the headers are in; the transfer runs on
    remote.end_overstated.set()
    tracemalloc.start()
    try:
        with pytest.raises(OSError):
            stream.read()  # 1,000 bytes of the 2,000,000,000 promised, then the end
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 100 << 20


def test_network_streams_one_after_another(remote):
    """Each stream starts afresh, whatever the transfer before it on the same server left:
    a failure, an early close, a connection the server closed, a reused connection."""
    steps = [  # (path, the whole body or None for a failed read)
        ("/ok/gen3000", generated(3000)),
        ("/ok/gen5", generated(5)),
        ("/404/gen10", None),
        ("/ok/gen70000", generated(70000)),
        ("/partial/gen100", None),
        ("/stall/gen100000", "close"),
        ("/chunked/gen2000", generated(2000)),
        ("/unsized/gen4000", generated(4000)),
        ("/ok/gen16385", generated(16385)),
    ]
    for path, body in steps:
        stream = vell.VellNetworkStream(remote.url + path)
        if body is None:
            with pytest.raises(OSError):
                stream.read()
        elif body == "close":
            assert stream.read(1) == b"\0"
            stream.close()
        else:
            assert stream.read() == body and stream.size == len(body), path
    # Several at once, each with a handle of its own.
    streams = [vell.VellNetworkStream(remote.url + "/drip/gen%d" % (3000 + i)) for i in range(6)]
    assert [s.read() for s in streams] == [generated(3000 + i) for i in range(6)]


def test_missing_folders_are_made_for_a_copy(remote, tmp_path):
    body = b"in a sub folder"
    name = "sub%d/inner" % next(serial)
    path = add_line("res:/%s/a" % name.split("/")[0], name, body)
    cache.cacheFolder = str(tmp_path / "not" / "yet")
    assert cache.GetStreamFromPath(path).read() == body
    cache.WaitForCopies()
    assert (tmp_path / "not" / "yet" / name).read_bytes() == body


def test_a_copy_listed_as_its_own_path_is_no_loop(remote):
    name = "loop%d" % next(serial)
    cache.cacheFolder = "res:/%s" % name
    cache.AddFileIndex("res:/%s/x,x,d,1\n" % name)
    assert not vell.paths.FileExistsLocally("res:/%s/x" % name)


def test_tasklets_loading_one_remote_only_file_cause_one_download(remote):
    import stackless
    body = b"type: VellTestHelperAttributes\nmyInt: 7\n"
    name = "lo%d" % next(serial)
    add_line("res:/%s/a.black" % name, name, body)  # remote files are listed as .black
    path = "res:/%s/a.red" % name
    vell.paths.RegisterFileSystemBeforeLocal("Remote")
    enabled = vell.resMan.loadObjectCacheEnabled
    vell.resMan.loadObjectCacheEnabled = False  # every load reads the file
    try:
        got = []
        tasklets = [stackless.tasklet(lambda: got.append(vell.resMan.LoadObject(path)))()
                    for _ in range(3)]
        deadline = time.monotonic() + 10
        while any(t.alive for t in tasklets):
            assert time.monotonic() < deadline
            vell.os.Pump()
        assert [o.myInt for o in got] == [7, 7, 7]
        assert remote.count(name) == 1  # the later loads waited, then read the local copy
    finally:
        vell.resMan.loadObjectCacheEnabled = enabled
        vell.paths.UnregisterFileSystem("Remote")
