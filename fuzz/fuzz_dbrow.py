"""Fuzz driver: the first bytes choose a row layout, the rest is a coded fixed part, raw data
and a native row image for rows of that layout; every column is then read, filtered on,
pickled and marshalled. Bad input may raise any ordinary exception; a crash, a sanitizer
report or a SystemError is a finding."""

import pickle

import vell
import vell_testfixtures as fx
from vell import db

CODES = [0, 2, 3, 4, 5, 6, 11, 16, 17, 18, 19, 20, 21, 64, 128, 129, 130, 135, 0x103]
OBJECTS = [None, "text", b"raw", 7, (1, 2)]


def _try(action, *args):
    try:
        return action(*args)
    except SystemError:
        raise
    except Exception:
        return None


def _use(row):
    for i in range(len(row)):
        _try(row.__getitem__, i)
    _try(repr, row)
    _try(lambda: pickle.loads(pickle.dumps(row, 2)))
    _try(lambda: vell.marshal.Load(vell.marshal.Save(row)))


def one_input(data):
    if not data:
        return
    n = data[0] % 10
    columns = tuple((f"c{i}", CODES[b % len(CODES)]) for i, b in enumerate(data[1:1 + n]))
    rest = data[1 + n:]
    d = _try(db.RowDescriptor, columns)
    if d is None:
        return
    if rest and rest[0] & 1:
        _try(setattr, d, "virtual", [("v", len), ("w",)] if rest[0] & 2 else [("v", len)])
    fixed, objects = d.Size()
    slots = tuple(OBJECTS[b % len(OBJECTS)] for b in rest[:objects].ljust(objects, b"\0"))
    row = db.Row(d)
    _try(row.__setstate__, rest)
    _try(row.__setstate__, (rest, list(slots)))
    _try(setattr, row, "__cdata__", ((rest,) if fixed else ()) + slots)
    _try(setattr, row, "__data__", ((rest[:fixed].ljust(fixed, b"\0"),) if fixed else ()) + slots)
    _use(row)
    capsule = _try(fx.RowCapsule, d, rest[:fixed], slots)
    if capsule is not None:
        image_row = _try(db.Row, d, capsule, {})
        if image_row is not None:
            _use(image_row)
            positions = [b % (len(columns) + 1) for b in rest[:3]]
            values = [b - 128 for b in rest[3:6]][:len(positions)]
            positions = positions[:len(values)]
            _try(vell.pyos.XUtil_Filter, {row, image_row}, positions, values, set())
            _try(vell.pyos.XUtil_Index, [row, image_row], "c0", {})
