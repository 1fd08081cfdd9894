"""Shared helpers of the log back-ends' tests: the shared-memory peer process and free ports."""

import itertools
import json
import os
import socket
import subprocess
import sys

import pytest
import vell_testfixtures as fx

PEER = os.path.join(os.path.dirname(__file__), "shm_peer.py")
_names = itertools.count()


class Peer:
    """The independent log server, in its own process."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, PEER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.names = []

    def ask(self, *words):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line, "the peer ended"
        return json.loads(line)

    def create(self, capacity=64, version=7):
        name = "vt%d_%d" % (os.getpid(), next(_names))
        assert self.ask("create", name, capacity, version) == "ok"
        self.names.append(name)
        return name

    def kill(self):
        self.process.kill()
        self.process.wait(10)

    def stop(self):
        if self.process.poll() is None and self.names:
            self.ask("close")
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        for name in self.names:  # a killed peer leaves its objects behind
            for prefix in ("", "a", "b", "c", "d"):
                path = "/dev/shm/" + prefix + name
                if os.path.exists(path):
                    os.unlink(path)


@pytest.fixture
def peer():
    server = Peer()
    yield server
    fx.ShmDetach()
    fx.ShmSetWaitLimit(15000)
    server.stop()


def free_port(kind=socket.SOCK_STREAM):
    probe = socket.socket(socket.AF_INET, kind)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@pytest.fixture
def folder():
    import shutil
    import tempfile
    path = tempfile.mkdtemp(prefix="vell-log-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def clock():
    """The back-ends' wall clock, set in milliseconds since 1970 (UTC)."""
    yield fx.LogClockSet
    fx.LogClockSet(None)
