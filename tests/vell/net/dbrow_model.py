"""An independent model of database rows, written from the format alone: the layout a row
descriptor computes, the fixed part of a row as bytes, and the zero run-length code."""

import struct

WIDTH = {2: 2, 3: 4, 4: 4, 5: 8, 6: 8, 16: 1, 17: 1, 18: 2, 19: 4, 20: 8, 21: 8, 64: 8, 135: 8}
PACK = {2: "<h", 3: "<i", 4: "<f", 5: "<d", 6: "<q", 16: "<b", 17: "<B", 18: "<H", 19: "<i",
        20: "<q", 21: "<Q", 64: "<Q"}
BOOL, VIRTUAL = 11, 0
OBJECT = (128, 129, 130)
SLOT = 8  # object slots hold 8-byte pointers


def kind(code):
    low = code & 0xFF
    if low in WIDTH:
        return WIDTH[low]
    if low == BOOL:
        return "bit"
    if low in OBJECT:
        return "object"
    if low == VIRTUAL:
        return "virtual"
    return None


class Layout:
    """Offsets by column name: bytes, bit indices or slot offsets; null flag bit per column."""

    def __init__(self, columns):
        self.columns = columns
        self.offset, self.null = {}, {}
        at = 0
        for width in (8, 4, 2, 1):
            for name, code in columns:
                if kind(code) == width:
                    self.offset[name] = at
                    at += width
        bit = at * 8
        for name, code in columns:
            if kind(code) == "bit":
                self.offset[name] = bit
                bit += 1
        self.null_start = bit
        stored = [name for name, code in columns if kind(code) != "virtual"]
        for i, name in enumerate(stored):
            self.null[name] = bit + i
        self.fixed_size = (bit + len(stored) + 7) // 8
        objects = [name for name, code in columns if kind(code) == "object"]
        self.slot_start = -(-self.fixed_size // SLOT) * SLOT if objects else 0
        for i, name in enumerate(objects):
            self.offset[name] = self.slot_start + SLOT * i
        self.object_count = len(objects)
        self.row_size = self.slot_start + SLOT * len(objects) if objects else self.fixed_size

    def fixed_part(self, values, nulls=()):
        """The fixed bytes of a row holding values (name -> stored value) with the named columns
        null (a null column keeps its bytes)."""
        block = bytearray(self.fixed_size)
        for name, code in self.columns:
            k = kind(code)
            if name in nulls:
                self._set_bit(block, self.null[name])
            if name not in values:
                continue
            if k == "bit":
                if values[name]:
                    self._set_bit(block, self.offset[name])
            elif isinstance(k, int):
                struct.pack_into(PACK[code & 0xFF], block, self.offset[name], values[name])
        return bytes(block)

    @staticmethod
    def _set_bit(block, bit):
        block[bit // 8] |= 1 << (bit % 8)


def rle_encode(block):
    out = bytearray()
    codes = []  # (code, is a zero run)
    at = 0
    while at < len(block):
        zero = block[at] == 0
        end = at + 1
        while end < len(block) and end - at < 8 and (block[end] == 0) == zero:
            end += 1
        k = end - at
        if zero:
            codes.append(7 + k)
        else:
            codes.append(8 - k)
        at = end
    # Lay out: control byte, then the literals of its low nibble, then of its high nibble.
    at = 0
    for i in range(0, len(codes), 2):
        pair = codes[i:i + 2]
        out.append(pair[0] | (pair[1] << 4 if len(pair) > 1 else 0))
        for code in pair:
            if code < 8:
                out += block[at:at + 8 - code]
                at += 8 - code
            else:
                at += code - 7
    # Control bytes at the end that hold only zero runs go.
    while out and len(out) >= 1 and _only_zero_runs(out, codes):
        out.pop()
        codes = codes[:len(codes) - (2 if len(codes) % 2 == 0 else 1)]
    return bytes(out)


def _only_zero_runs(out, codes):
    """True when the last control byte of out holds zero runs only."""
    tail = codes[-2:] if len(codes) % 2 == 0 else codes[-1:]
    return bool(tail) and all(code >= 8 for code in tail)


def rle_decode(code, n):
    """The block, or None for a run past its end."""
    out = bytearray()
    at = 0
    while at < len(code) and len(out) < n:
        control = code[at]
        at += 1
        for nibble in (control & 15, control >> 4):
            if len(out) == n:
                break
            k = nibble - 7 if nibble >= 8 else 8 - nibble
            if len(out) + k > n:
                return None
            if nibble >= 8:
                out += bytes(k)
            else:
                chunk = code[at:at + k]
                at += len(chunk)
                out += chunk
                if len(chunk) < k:
                    return bytes(out) + bytes(n - len(out))
    return bytes(out) + bytes(n - len(out))
