#!/usr/bin/python3
"""Writes and reads signed manifests on its own (with the `cryptography` package), for the
build, which signs the host's default scripts, and as the tests' independent peer.

usage: vell_manifest.py <private key blob> <output> [--timestamp T] [--path DIR]...
                        [ENGINE_PATH=FILE | ENGINE_DIR/]...
"""
import struct
import sys
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def _int(data):
    return int.from_bytes(data, "little")


def key_from_blob(blob):
    """The RSA private key of a private-key blob."""
    kind, version, _, alg, magic, bits, e = struct.unpack_from("<BBHI4sII", blob)
    if kind != 7 or magic != b"RSA2":
        raise ValueError("not a private-key blob")
    full, half = bits // 8, bits // 16
    at = 20
    fields = []
    for width in (full, half, half, half, half, half, full):
        fields.append(_int(blob[at:at + width]))
        at += width
    n, p, q, dp, dq, qinv, d = fields
    public = rsa.RSAPublicNumbers(e, n)
    return rsa.RSAPrivateNumbers(p, q, d, dp, dq, qinv, public).private_key()


def public_key_from_blob(blob):
    kind, version, _, alg, magic, bits, e = struct.unpack_from("<BBHI4sII", blob)
    n = _int(blob[20:20 + bits // 8])
    return rsa.RSAPublicNumbers(e, n).public_key()


def sign(key, data):
    """A signature as the engine lays it out: SHA-1, PKCS#1 v1.5, least significant byte first."""
    return key.sign(data, padding.PKCS1v15(), hashes.SHA1())[::-1]


def verify(public, data, signature):
    try:
        public.verify(signature[::-1], data, padding.PKCS1v15(), hashes.SHA1())
        return True
    except Exception:
        return False


def file_record(path, data=b"", crc=0, version=3):
    units = path.encode("utf-16-le")
    out = (b"\x00" if version == 3 else b"") + struct.pack("<I", len(units) // 2) + units
    out += struct.pack("<I", len(data)) + data
    return out + (struct.pack("<I", crc & 0xFFFFFFFF) if version >= 2 else b"")


def path_record(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return b"\x01" + struct.pack("<I", len(data)) + data


def unsigned(records, timestamp=b"", version=3):
    """The bytes before the signature; records are already laid out."""
    body = bytes([version]) + struct.pack("<I", len(records)) + b"".join(records)
    return body + struct.pack("<I", len(timestamp)) + timestamp


def build(key, records, timestamp=b"", version=3):
    body = unsigned(records, timestamp, version)
    return body + sign(key, body)


def parse(data):
    """(version, [("file", path, data, crc) | ("path", text)], timestamp, signed part, signature)."""
    version = data[0]
    count = struct.unpack_from("<I", data, 1)[0]
    at = 5
    records = []
    for _ in range(count):
        kind = 0
        if version == 3:
            kind = data[at]
            at += 1
        length = struct.unpack_from("<I", data, at)[0]
        at += 4
        if kind == 1:
            records.append(("path", data[at:at + length].decode("utf-8")))
            at += length
            continue
        path = data[at:at + 2 * length].decode("utf-16-le")
        at += 2 * length
        size = struct.unpack_from("<I", data, at)[0]
        at += 4
        blob = data[at:at + size]
        at += size
        crc = 0
        if version >= 2:
            crc = struct.unpack_from("<I", data, at)[0]
            at += 4
        records.append(("file", path, blob, crc))
    length = struct.unpack_from("<I", data, at)[0]
    at += 4
    timestamp = data[at:at + length]
    at += length
    return version, records, timestamp, data[:at], data[at:]


def engine_crc(data):
    return zlib.crc32(data, 1)


def main(argv):
    key_file, output = argv[0], argv[1]
    with open(key_file, "rb") as f:
        key = key_from_blob(f.read())
    timestamp = b""
    records = []
    rest = argv[2:]
    while rest:
        item = rest.pop(0)
        if item == "--timestamp":
            timestamp = rest.pop(0).encode()
        elif item == "--path":
            records.append(path_record(rest.pop(0)))
        elif item.endswith("/"):
            records.append(file_record(item))
        else:
            engine_path, file_path = item.split("=", 1)
            with open(file_path, "rb") as f:
                contents = f.read()
            records.append(file_record(engine_path, sign(key, contents), engine_crc(contents)))
    with open(output, "wb") as f:
        f.write(build(key, records, timestamp))


if __name__ == "__main__":
    main(sys.argv[1:])
