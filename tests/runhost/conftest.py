"""Runs the host on a folder of scripts written by the test."""

import os
import subprocess
import sys
import textwrap

import pytest

BUILD = os.environ.get("VELL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
RUNHOST = os.path.join(BUILD, "src", "runhost", "runhost")
TIMEOUT = 30


class Host:
    def __init__(self, folder):
        self.folder = folder

    def script(self, text, name="autoexec.py"):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return path

    def command(self, *args):
        return [RUNHOST, "lib=%s" % self.folder, *args]

    def run(self, *args, timeout=TIMEOUT):
        return subprocess.run(self.command(*args), capture_output=True, text=True, timeout=timeout)

    def start(self, *args):
        return subprocess.Popen(self.command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)


@pytest.fixture
def host(tmp_path):
    return Host(str(tmp_path))
