"""The bit coder against an encoder and a reader written here from the wire rules alone:
golden bytes both ways, the end rules of borrowed buffers and of short or lying payloads, and
packet keys."""
import random
import struct

import pytest

import vell_testfixtures as fx

from bitwire import CLASS_BITS, SIGNED, UNSIGNED, Encoder, encode


class Reader:
    """The end rules: a read of nothing succeeds on a valid reader; one that begins at the end
    fails and leaves it valid; one that runs out part-way fails and leaves it invalid."""

    def __init__(self, payload):
        self.value = int.from_bytes(payload, "little")
        self.end = 8 * len(payload)
        self.pos = 0
        self.valid = True

    def can_read(self, n):
        if not self.valid:
            return False
        if n == 0:
            return True
        if self.pos == self.end:
            return False
        if n > self.end - self.pos:
            self.valid = False
            return False
        return True

    def take(self, n):
        if not self.can_read(n):
            return None
        bits = (self.value >> self.pos) & ((1 << n) - 1)
        self.pos += n
        return bits

    def unsigned(self, width):
        c = self.take(3)
        if c is None or c == 0:
            return c
        return self.take(width if c == 7 else CLASS_BITS[width] * c)

    def signed(self, width):
        head = self.take(4)
        if head is None:
            return None
        c = head >> 1
        magnitude = 0 if c == 0 else self.take(width if c == 7 else CLASS_BITS[width] * c)
        if magnitude is None:
            return None
        value = (-magnitude if head & 1 else magnitude) % (1 << width)
        return value - (1 << width) if value >> (width - 1) else value

    def byte_run(self, n):
        if not self.valid or (n > 0 and self.pos == self.end):
            return None
        aligned = -(-self.pos // 8) * 8
        if self.end - aligned < 8 * n:
            self.valid = False
            return None
        self.pos = aligned + 8 * n
        return ((self.value >> aligned) & ((1 << 8 * n) - 1)).to_bytes(n, "little")

    def op(self, op):
        code = op[0]
        if code in UNSIGNED:
            return self.unsigned(UNSIGNED[code])
        if code in SIGNED:
            return self.signed(SIGNED[code])
        if code == "bool":
            bit = self.take(1)
            return None if bit is None else bool(bit)
        if code == "raw64":
            return self.take(64)
        if code == "bits":
            bits = self.take(op[1])
            return None if bits is None else bits.to_bytes((op[1] + 7) // 8, "little")
        return self.byte_run(op[1])


def read(payload, ops):
    r = Reader(payload)
    return [r.op(op) for op in ops], r.valid


EDGES = {
    "u32": [0, 1, 15, 16, 2**24 - 1, 2**24, 2**32 - 1],
    "i32": [0, -1, 15, -16, 2**24 - 1, -2**24, -2**31, 2**31 - 1],
    "u64": [0, 31, 32, 2**30 - 1, 2**30, 2**64 - 1],
    "i64": [0, -31, 2**30 - 1, -2**30, -2**63, 2**63 - 1],
    "raw64": [0, 2**64 - 1, struct.unpack("<Q", struct.pack("<d", -0.5))[0]],
    "bool": [False, True],
}


def random_op(rng):
    code = rng.choice(["u32", "i32", "u64", "i64", "raw64", "bool", "bits", "bytes"])
    if code == "bits":
        n = rng.randrange(0, 130)
        data = bytearray(rng.randbytes((n + 7) // 8))
        if n % 8:
            data[-1] &= (1 << n % 8) - 1
        return ("bits", bytes(data), n)
    if code == "bytes":
        return ("bytes", rng.randbytes(rng.randrange(0, 6)))
    if rng.random() < 0.5:
        return (code, rng.choice(EDGES[code]))
    if code == "bool":
        return (code, rng.random() < 0.5)
    width = SIGNED.get(code) or UNSIGNED.get(code) or 64
    value = rng.getrandbits(rng.randrange(0, width + 1))
    if code in SIGNED:
        value = max(-2**(width - 1), min(2**(width - 1) - 1, rng.choice([1, -1]) * value))
    return (code, value)


def read_op(op):
    return (op[0],) if op[0] not in ("bits", "bytes") else (op[0], op[2] if op[0] == "bits" else len(op[1]))


def random_streams(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        yield rng, [random_op(rng) for _ in range(rng.randrange(1, 40))]


def test_golden_bytes_of_the_edge_values_of_every_code():
    for code, values in EDGES.items():
        for value in values:
            ops = [("bool", True), (code, value), ("bool", True)]
            assert fx.BitPackerWrite(ops) == encode(ops), (code, value)


def test_the_sim_clock_payload_of_zero_one_zero():
    ops = [("i64", 0), ("raw64", struct.unpack("<Q", struct.pack("<d", 1.0))[0]), ("i64", 0)]
    assert fx.BitPackerWrite(ops) == bytes.fromhex("00000000000000ff03") == encode(ops)


def test_random_streams_write_as_the_encoder_does_and_read_back():
    for _, ops in random_streams(1, 300):
        payload = encode(ops)
        assert fx.BitPackerWrite(ops) == payload, ops
        values, valid = fx.BitPackerRead(payload, [read_op(op) for op in ops])
        assert values == [bool(op[1]) if op[0] == "bool" else op[1] for op in ops]
        assert valid


def test_a_borrowed_buffer_takes_what_fits_and_refuses_the_rest():
    for rng, ops in random_streams(2, 300):
        payload = encode(ops)
        length = rng.randrange(0, len(payload) + 2)
        expected = payload if len(payload) <= length else None
        assert fx.BitPackerWrite(ops, length) == expected, (ops, length)


def test_every_cut_of_a_payload_reads_as_the_end_rules_say():
    for _, ops in random_streams(3, 60):
        payload = encode(ops)
        kinds = [read_op(op) for op in ops]
        for cut in range(len(payload)):
            assert fx.BitPackerRead(payload[:cut], kinds) == tuple(read(payload[:cut], kinds))


def test_random_bytes_with_lying_lengths_read_as_the_end_rules_say():
    rng = random.Random(4)
    for _ in range(2000):
        payload = rng.randbytes(rng.randrange(0, 24))
        kinds = [read_op(random_op(rng)) for _ in range(rng.randrange(1, 12))]
        # Byte runs longer than any payload: a length must never be trusted.
        kinds += [("bytes", rng.choice([25, 2**31, 2**62]))]
        assert fx.BitPackerRead(payload, kinds) == tuple(read(payload, kinds))


def net_key(name):
    h = 0x811C9DC5
    for b in name.encode() + b"\0":
        h = ((h ^ ((b - 256) & 0xFFFFFFFF if b >= 128 else b)) * 0x01000193) & 0xFFFFFFFF
    return h - 2**32 if h >= 2**31 else h


@pytest.mark.parametrize("name", ["SimClock::SycInit", "SimClock::SycUpdate", "SimClock::SycDetach",
                                  "VellNet::pong", "VellNet::BatchPacket", "é ünïcode", "x"])
def test_packet_keys_are_fnv1a_over_signed_bytes_and_the_zero(name):
    assert fx.NetKeyFromName(name) == net_key(name)


def test_the_time_dilation_keys():
    keys = [fx.NetKeyFromName(n) & 0xFFFFFFFF
            for n in ("SimClock::SycInit", "SimClock::SycUpdate", "SimClock::SycDetach")]
    assert keys == [0x7F113E57, 0x28E2F776, 0xE3129DD4]
    assert fx.NetKeyFromName("") == 0
