"""An encoder of the packet bit coding written from the wire rules alone, to hold the
project's coder against: bits least significant first, the integer codes with their classes,
raw 64-bit images and byte runs."""

CLASS_BITS = {32: 4, 64: 5}
SIGNED = {"i32": 32, "i64": 64}
UNSIGNED = {"u32": 32, "u64": 64}


class Encoder:
    """Bits least significant first, one list entry a bit."""

    def __init__(self):
        self.bits = []

    def put(self, value, n):
        self.bits.extend((value >> k) & 1 for k in range(n))

    def unsigned(self, value, width):
        step = CLASS_BITS[width]
        c = next((c for c in range(7) if value < 1 << (step * c)), 7)
        self.put(c, 3)
        self.put(value, width if c == 7 else step * c)

    def signed(self, value, width):
        self.put(1 if value < 0 else 0, 1)
        self.unsigned(abs(value), width)

    def align(self):
        self.put(0, -len(self.bits) % 8)

    def op(self, op):
        code, value = op[0], op[1]
        if code in UNSIGNED:
            self.unsigned(value, UNSIGNED[code])
        elif code in SIGNED:
            self.signed(value, SIGNED[code])
        elif code == "bool":
            self.put(1 if value else 0, 1)
        elif code == "raw64":
            self.put(value, 64)
        elif code == "bits":
            self.put(int.from_bytes(value, "little"), op[2])
        elif code == "bytes":
            self.align()
            self.put(int.from_bytes(value, "little"), 8 * len(value))

    def finish(self):
        self.align()
        return bytes(
            sum(bit << i for i, bit in enumerate(self.bits[at:at + 8]))
            for at in range(0, len(self.bits), 8))


def encode(ops):
    e = Encoder()
    for op in ops:
        e.op(op)
    return e.finish()
