"""Fuzz driver: the input is a marshal stream, loaded as an untrusted peer's would be, then
again with a callback, a small whitelist and an offset. Bad input may raise any ordinary
exception; a crash, a sanitizer report or a SystemError is a finding."""

import vell

m = vell.marshal


class Point:
    def __setstate__(self, state):
        self.state = state


WHITELIST = {dict: 1, list: 1, tuple: 1, Point: 1, vell.MarshalStream: 1}


def _callback(value):
    return [value]


def one_input(data):
    for options in ({}, {"callback": _callback, "skipCrcCheck": 1}, {"offset": 1}):
        m.globalsWhitelist = WHITELIST if options else None
        try:
            m.Load(data, **options)
        except SystemError:
            raise
        except Exception:
            pass
    m.globalsWhitelist = None
