"""Crypto and manifest benchmarks, each against its peer in the same run; prints the ratios.

Run with PYTHONPATH pointing at the build's python folder and bench/ (scripts/run-benchmarks.sh
does); the development signing key is the one of the build the module comes from (VELL_BINARY_DIR
overrides it)."""
import hashlib
import os
import subprocess
import sys
import tempfile
import timeit
import zlib

import vell
import vell.crypto as c
from benchverdict import verdict
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "scripts"))
import vell_manifest as vm  # noqa: E402

REPEATS = 7
MIB = os.urandom(1 << 20)
SMALL = os.urandom(64)


def best(run, number):
    return min(timeit.timeit(run, number=number) for _ in range(REPEATS)) / number


def compare(title, ours, peer, number, limit):
    ours_time = peer_time = float("inf")
    for _ in range(REPEATS):  # alternately, so load on the machine hits both alike
        ours_time = min(ours_time, timeit.timeit(ours, number=number) / number)
        peer_time = min(peer_time, timeit.timeit(peer, number=number) / number)
    ratio = ours_time / peer_time
    print(f"{title}: ours {ours_time * 1e6:.2f} us, peer {peer_time * 1e6:.2f} us, "
          f"ratio {ratio:.2f} (target <= {limit}x)  {verdict(ratio <= limit)}")


def main():
    prov = c.CryptAcquireContext(None, c.MS_ENHANCED_PROV, c.PROV_RSA_AES, c.CRYPT_VERIFYCONTEXT)

    def digest(alg, data):
        h = c.CryptCreateHash(prov, alg, None)
        c.CryptHashData(h, data)
        value = c.CryptGetHashParam(h, c.HP_HASHVAL)
        h.Destroy()
        return value

    compare("SHA-1 of 1 MiB vs hashlib", lambda: digest(c.CALG_SHA1, MIB), lambda: hashlib.sha1(MIB).digest(), 20,
            1.05)
    compare("SHA-256 of 1 MiB vs hashlib", lambda: digest(0x800C, MIB), lambda: hashlib.sha256(MIB).digest(), 20,
            1.05)
    compare("create, hash 64 bytes, read, destroy vs hashlib.sha1", lambda: digest(c.CALG_SHA1, SMALL),
            lambda: hashlib.sha1(SMALL).digest(), 20000, 2.0)
    compare("Crc32 of 1 MiB vs zlib.crc32", lambda: c.Crc32(MIB), lambda: zlib.crc32(MIB, 1), 50, 1.05)

    public, private = c.GenSignatureKeyPair()
    signature = c.SignData(b"data", private)
    key = vm.key_from_blob(private).public_key()
    numbers = key.public_numbers()
    big_endian = signature[::-1]

    def peer_verify():
        loaded = rsa.RSAPublicNumbers(numbers.e, numbers.n).public_key()
        loaded.verify(big_endian, b"data", padding.PKCS1v15(), hashes.MD5())

    compare("VerifySignature vs cryptography (load key, verify)", lambda: c.VerifySignature(b"data", signature, public),
            peer_verify, 2000, 1.0)
    prov.Release()

    # The signing key of the build whose module runs: its built-in key verifies only that one.
    build = os.environ.get("VELL_BINARY_DIR", os.path.dirname(os.path.dirname(os.path.abspath(vell.__file__))))
    with open(os.path.join(build, "keys", "manifest_signing_dev.blob"), "rb") as f:
        signing = vm.key_from_blob(f.read())
    with tempfile.TemporaryDirectory() as folder:
        files = []
        records = []
        for i in range(2000):
            path = os.path.join(folder, "f%04d.bin" % i)
            data = os.urandom(100 * 1000)
            with open(path, "wb") as out:
                out.write(data)
            files.append(path)
            records.append(vm.file_record(path, vm.sign(signing, data), vm.engine_crc(data)))
        manifest = os.path.join(folder, "manifest.dat")
        with open(manifest, "wb") as out:
            out.write(vm.build(signing, records, b"2026.01.01 00:00:00"))
        c.VerifyManifestFile(manifest)  # warm the cache
        compare("VerifyManifestFile over 2,000 files, 200 MB vs sha1sum", lambda: c.VerifyManifestFile(manifest),
                lambda: subprocess.run(["sha1sum", *files], stdout=subprocess.DEVNULL, check=True), 1, 1.2)


if __name__ == "__main__":
    main()
