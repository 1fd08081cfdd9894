"""Structure benchmark: structure lists against struct over the same bytes (reading a million
VellTestStructure elements, appending them), the 16-bit float conversions in bulk against
numpy's astype, and deco reads and calls against a plain Python object's.

Run by scripts/run-benchmarks.sh with the benchmark build's python folder on PYTHONPATH. The
rounds are interleaved and the best of each is kept. Each line prints ours / peer and ok or
MISSED against its target.
"""
import struct
import sys

import numpy

import vell
import vell_benchpeers as peers
from benchverdict import best_times, verdict

ROUNDS = 5
N = 1_000_000
FORMAT = "<if3f"


def element_cases():
    values = [(i, i * 0.5, (1.0, 2.0, float(i))) for i in range(N)]
    owner = vell.VellTestHelperAttributes()
    sl = owner.myStructureList
    for v in values:
        sl.append(v)
    data = b"".join(struct.pack(FORMAT, i, f, *vec) for i, f, vec in values)
    assert list(struct.iter_unpack(FORMAT, data))[5] == (5, 2.5, 1.0, 2.0, 5.0) and sl[5] == values[5]

    def append_ours():
        target = vell.VellTestHelperAttributes().myStructureList
        add = target.append
        for v in values:
            add(v)

    def append_peer():
        buffer = bytearray(len(data))
        pack = struct.pack_into
        offset = 0
        for i, f, vec in values:
            pack(FORMAT, buffer, offset, i, f, *vec)
            offset += 20

    return {
        "list(structure list)": (lambda: list(sl), N),
        "list(struct.iter_unpack)": (lambda: list(struct.iter_unpack(FORMAT, data)), N),
        "structure list append": (append_ours, N),
        "struct.pack_into": (append_peer, N),
    }


def half_float_cases():
    n = 10_000_000
    rng = numpy.random.default_rng(14)
    floats = (rng.standard_normal(n) * 1000).astype(numpy.float32)
    halves = rng.integers(0, 0x7BFF, n, dtype=numpy.uint16)
    out16 = numpy.empty(n, dtype=numpy.uint16)
    out32 = numpy.empty(n, dtype=numpy.float32)
    return {
        "VellFloat32To16 bulk": (lambda: peers.Float32To16(floats, out16), n),
        "numpy astype(float16)": (lambda: floats.astype(numpy.float16), n),
        "VellFloat16To32 bulk": (lambda: peers.Float16To32(halves, out32), n),
        "numpy astype(float32)": (lambda: halves.view(numpy.float16).astype(numpy.float32), n),
    }


class Deco:
    __persistvars__ = ["hp"]
    __nonpersistvars__ = []

    def Heal(self, amount):
        return amount


class Plain:
    def __init__(self):
        self.hp = 1

    def Heal(self, amount):
        return amount


def deco_cases():
    n = 1_000_000
    ours = vell.VellTestHelperAttributes()
    ours.__klass__ = Deco
    ours.hp = 1
    plain = Plain()

    def read(o):
        def run():
            for _ in range(n):
                o.hp
        return run

    def call(o):
        def run():
            for _ in range(n):
                o.Heal(1)
        return run

    return {
        "deco variable read": (read(ours), n), "plain attribute read": (read(plain), n),
        "deco method call": (call(ours), n), "plain method call": (call(plain), n),
    }


def main():
    t = {}
    for cases in (element_cases(), half_float_cases(), deco_cases()):
        t.update(best_times(cases, ROUNDS))
    for name, ns in t.items():
        print(f"{name:28s} {ns:9.2f} ns per element")
    print("\nratios ours / peer (best of each), target in brackets:")
    for ours, peer, target in [
        ("list(structure list)", "list(struct.iter_unpack)", 1.3),
        ("structure list append", "struct.pack_into", 1.5),
        ("VellFloat32To16 bulk", "numpy astype(float16)", 1.0),
        ("VellFloat16To32 bulk", "numpy astype(float32)", 1.0),
        ("deco variable read", "plain attribute read", 2.5),
        ("deco method call", "plain method call", 2.5),
    ]:
        ratio = t[ours] / t[peer]
        print(f"  {ours:24s} vs {peer:26s} {ratio:5.2f}x  [<= {target}x]  {verdict(ratio <= target)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
