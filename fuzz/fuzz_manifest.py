"""Fuzz driver: the input is a manifest file, read from an in-memory file (nothing on disk)
and checked as a script would. Bad input may raise any ordinary exception; a crash, a
sanitizer report or a SystemError is a finding."""

import os

import vell
import vell.crypto

_fd = os.memfd_create("manifest")
_path = "/proc/self/fd/%d" % _fd


def one_input(data):
    os.ftruncate(_fd, 0)
    os.pwrite(_fd, data, 0)
    try:
        vell.crypto.VerifyManifestFile(_path)
    except SystemError:
        raise
    except Exception:
        pass
