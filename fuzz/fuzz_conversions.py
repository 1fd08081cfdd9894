"""Fuzz driver: member writes and reads and typed calls of the test fixture classes.

The input is read as a little program: each step picks an operation, a target and values,
all decoded from the bytes. Bad values may raise any ordinary exception; a crash, a
sanitizer report or a SystemError (a native call that failed without saying why, or
succeeded with an error set) is a finding.
"""

import struct

import vell_testfixtures as fx

CLASSES = [
    fx.VellTestAllTypes,
    fx.VellTestMethods,
    fx.VellTestProps,
    fx.VellTestDerived,
    fx.VellTestInner,
    fx.VellTestInitialized,
]

# Test helpers that break objects on purpose or report on the test run, not conversions.
LEFT_OUT = {"KillObject", "FailLogged", "FailSilently", "Throws", "FailQuietly", "LastHook"}

FUNCTIONS = [fx.Multiply, fx.Greeting]


def _names(cls):
    """The members and the methods an instance of cls offers, in a stable order."""
    instance = cls()
    members, methods = [], []
    for name in sorted(dir(instance)):
        if name.startswith("_") or name in LEFT_OUT:
            continue
        try:
            attribute = getattr(instance, name)
        except Exception:
            continue
        (methods if callable(attribute) else members).append(name)
    return members, methods


NAMES = [_names(cls) for cls in CLASSES]


class Reader:
    """Bytes taken from the front; past the end every read gives zeros."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def more(self):
        return self.pos < len(self.data)

    def take(self, count):
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk.ljust(count, b"\0")

    def byte(self):
        return self.take(1)[0]

    def pick(self, items):
        return items[self.byte() % len(items)] if items else None


def _value(reader, objects, depth=0):
    kind = reader.byte() % 13
    if kind == 0:
        return None
    if kind == 1:
        return int.from_bytes(reader.take(1), "little", signed=True)
    if kind == 2:
        return int.from_bytes(reader.take(4), "little", signed=True)
    if kind == 3:
        return int.from_bytes(reader.take(8), "little", signed=True)
    if kind == 4:  # past every native width, either sign
        shift = reader.byte() % 140
        return -(1 << shift) if reader.byte() & 1 else (1 << shift) - 1
    if kind == 5:
        return struct.unpack("<d", reader.take(8))[0]
    if kind == 6:
        return struct.unpack("<f", reader.take(4))[0]
    if kind == 7:
        return reader.take(reader.byte() % 40).decode("utf-8", "surrogateescape")
    if kind == 8:
        return reader.take(reader.byte() % 40)
    if kind == 9:
        return bool(reader.byte() & 1)
    if kind == 10 and depth < 3:
        items = [_value(reader, objects, depth + 1) for _ in range(reader.byte() % 18)]
        return tuple(items) if reader.byte() & 1 else items
    if kind == 11:
        return reader.pick(objects)
    if kind == 12:
        return reader.pick([len, _value, object(), fx.Colors, 1j, {1: 2}, "\udc80\0x"])
    return None


def _step(reader, objects):
    operation = reader.byte() % 4
    if operation == 3:
        function = reader.pick(FUNCTIONS)
        function(*[_value(reader, objects) for _ in range(reader.byte() % 4)])
        return
    index = reader.byte() % len(CLASSES)
    target = objects[index]
    members, methods = NAMES[index]
    if operation == 0 and members:
        name = reader.pick(members)
        setattr(target, name, _value(reader, objects))
        getattr(target, name)
    elif operation == 1 and methods:
        method = getattr(target, reader.pick(methods))
        method(*[_value(reader, objects) for _ in range(reader.byte() % 4)])
    elif operation == 2 and members:
        getattr(target, reader.pick(members))


def one_input(data):
    reader = Reader(data)
    objects = [cls() for cls in CLASSES]
    steps = 0
    while reader.more() and steps < 64:
        steps += 1
        try:
            _step(reader, objects)
        except SystemError:
            raise
        except Exception:
            pass
