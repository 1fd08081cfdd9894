"""vell.md5_checksum against hashlib: every byte counts, str as UTF-8, wrong types refused."""
import hashlib

import pytest

import vell


def test_matches_hashlib_for_every_length_to_200():
    data = bytes((i * 37) & 0xFF for i in range(200))
    for length in range(201):
        assert vell.md5_checksum(data[:length]) == hashlib.md5(data[:length]).hexdigest()


@pytest.mark.parametrize("value, digested", [(b"a\0b", b"a\0b"), ("a\0b", b"a\0b"),
                                             ("\u00e9\u4e2d", "\u00e9\u4e2d".encode()),
                                             ("", b"")])
def test_text_and_bytes(value, digested):
    assert vell.md5_checksum(value) == hashlib.md5(digested).hexdigest()


@pytest.mark.parametrize("args, message", [
    ((), "Function expects 1 argument"),
    ((b"a", b"b"), "Function expects 1 argument"),
    ((5,), "Could not match argument 0 to expected type: string."),
])
def test_argument_errors(args, message):
    with pytest.raises(TypeError, match=message):
        vell.md5_checksum(*args)
