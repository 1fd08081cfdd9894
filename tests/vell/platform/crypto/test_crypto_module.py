"""vell.crypto against independent peers: hashlib, zlib, the cryptography package and the
openssl command line; its objects, argument errors and the verification context."""

import hashlib
import subprocess
import zlib

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import vell_manifest

DATA = {
    "empty": b"",
    "one": b"a",
    "block": bytes(range(64)),
    "mib": bytes((i * 7) % 251 for i in range(1 << 20)),
}


@pytest.fixture
def prov(crypto):
    p = crypto.CryptAcquireContext(None, crypto.MS_ENHANCED_PROV, crypto.PROV_RSA_AES, crypto.CRYPT_VERIFYCONTEXT)
    yield p
    p.Release()


@pytest.mark.parametrize("name", sorted(DATA))
@pytest.mark.parametrize("alg,peer", [("CALG_MD5", "md5"), ("CALG_SHA1", "sha1"), ("CALG_SHA_256", "sha256")])
def test_hashes_match_hashlib(crypto, prov, name, alg, peer):
    algid = {"CALG_SHA_256": 0x800C}.get(alg) or getattr(crypto, alg)
    h = crypto.CryptCreateHash(prov, algid, None)
    crypto.CryptHashData(h, DATA[name])
    value = crypto.CryptGetHashParam(h, crypto.HP_HASHVAL)
    assert value == hashlib.new(peer, DATA[name]).digest()
    assert crypto.CryptGetHashParam(h, crypto.HP_HASHSIZE) == len(value)
    h.Destroy()


@pytest.mark.parametrize("name,start", [("empty", 1), ("empty", 0), ("one", 1), ("mib", 1), ("block", 12345)])
def test_crc32_is_zlibs_from_its_start_value_signed(crypto, name, start):
    data = DATA[name]
    expected = zlib.crc32(data, start)
    expected = expected - (1 << 32) if expected >= 1 << 31 else expected
    assert crypto.Crc32(data, start) == expected
    if start == 1:
        assert crypto.Crc32(data) == expected


def test_crc32_edges(crypto):
    assert crypto.Crc32(b"") == 1
    assert crypto.Crc32(b"", 0) == 0
    assert any(crypto.Crc32(bytes([i])) < 0 for i in range(256))  # the top bit comes back negative
    assert crypto.Crc32("text") == crypto.Crc32(b"text")  # str is taken as its UTF-8 bytes


def test_key_pair_blobs_are_the_key_numbers(crypto):
    public, private = crypto.GenSignatureKeyPair()
    assert len(public) == 148 and public[:8] == bytes([6, 2, 0, 0, 0, 0x24, 0, 0])
    key = vell_manifest.key_from_blob(private)  # checks p, q, d, ... as cryptography loads them
    numbers = key.private_numbers()
    assert numbers.p * numbers.q == numbers.public_numbers.n
    assert int.from_bytes(public[20:], "little") == numbers.public_numbers.n
    assert int.from_bytes(public[16:20], "little") == numbers.public_numbers.e


def test_signatures_are_least_significant_byte_first(crypto, tmp_path):
    public, private = crypto.GenSignatureKeyPair()
    key = vell_manifest.key_from_blob(private)
    signature = crypto.SignData(b"payload", private)
    key.public_key().verify(signature[::-1], b"payload", padding.PKCS1v15(), hashes.MD5())
    assert crypto.VerifySignature(b"payload", signature, public) is True
    assert crypto.VerifySignature(b"paylOad", signature, public) is False
    # And the openssl command line agrees.
    pem = tmp_path / "public.pem"
    pem.write_bytes(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo))
    sig = tmp_path / "sig"
    sig.write_bytes(signature[::-1])
    result = subprocess.run(["openssl", "dgst", "-md5", "-verify", str(pem), "-signature", str(sig)],
                            input=b"payload", capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr


def test_public_key_info(crypto):
    public, private = crypto.GenSignatureKeyPair()
    info = crypto.PublicKeyBlobToX509Blob(public)
    loaded = serialization.load_der_public_key(info)
    assert loaded.public_numbers() == vell_manifest.key_from_blob(private).public_key().public_numbers()
    assert crypto.PublicKeyBlobToX509Blob(info) is info
    der = loaded.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    assert crypto.PublicKeyBlobToX509Blob(der) == info
    parsed = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=info, capture_output=True, timeout=30)
    assert b"rsaEncryption" in parsed.stdout and b"NULL" in parsed.stdout
    for bad in (b"0123456789", info + b"\x00", public[:-1], private):
        with pytest.raises(ValueError, match="^Blob is not a recognized keyblob format$"):
            crypto.PublicKeyBlobToX509Blob(bad)


CIPHERS = [
    ("CALG_3DES", "des-ede3-cbc", bytes(range(24))),
    ("CALG_DES", "des-cbc", bytes(range(8))),
    ("CALG_RC4", "rc4", bytes(range(16))),
]


def plaintext_blob(algid, key):
    return bytes([8, 2, 0, 0]) + algid.to_bytes(4, "little") + len(key).to_bytes(4, "little") + key


@pytest.mark.parametrize("alg,name,key", CIPHERS)
@pytest.mark.parametrize("data", [b"", b"x", b"The quick brown fox jumps", bytes(64)])
def test_ciphers_match_openssl_enc(crypto, prov, alg, name, key, data):
    k = crypto.CryptImportKey(prov, plaintext_blob(getattr(crypto, alg), key), None)
    enciphered = crypto.CryptEncrypt(k, None, True, 0, data)
    command = ["openssl", "enc", "-" + name, "-K", key.hex(), "-provider", "legacy", "-provider", "default"]
    if name != "rc4":
        command += ["-iv", "00" * 8]
    peer = subprocess.run(command, input=data, capture_output=True, timeout=30)
    assert peer.returncode == 0, peer.stderr
    assert enciphered == peer.stdout
    assert crypto.CryptDecrypt(k, None, True, 0, enciphered) == data
    k.Destroy()


def test_objects_and_their_released_forms(crypto):
    p = crypto.CryptAcquireContext(None, None, crypto.PROV_RSA_FULL, crypto.CRYPT_VERIFYCONTEXT)
    h = crypto.CryptCreateHash(p, crypto.CALG_SHA1, None)
    k = crypto.CryptGenKey(p, crypto.CALG_RC4)
    assert p.Release() is None and p.Release() is None
    h.Destroy()
    k.Destroy()
    cases = [
        (lambda: crypto.CryptCreateHash(p, crypto.CALG_SHA1, None), "CryptProv released"),
        (lambda: crypto.CryptHashData(h, b"x"), "CryptHash destroyed"),
        (lambda: crypto.CryptExportKey(k, None, crypto.PLAINTEXTKEYBLOB), "CryptKey destroyed"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError, match="^%s$" % text):
            call()
    for t in (crypto.CryptProv, crypto.CryptKey, crypto.CryptHash):
        with pytest.raises(TypeError):
            t()


def test_argument_errors(crypto, prov):
    h = crypto.CryptCreateHash(prov, crypto.CALG_SHA1, None)
    with pytest.raises(TypeError, match="^CryptKey object or None expected$"):
        crypto.CryptCreateHash(prov, crypto.CALG_SHA1, h)
    k = crypto.CryptGenKey(prov, crypto.CALG_RC4)
    with pytest.raises(TypeError, match="^CryptHash object or None expected$"):
        crypto.CryptEncrypt(k, k, True, 0, b"x")
    with pytest.raises(TypeError, match="CryptAquireContext"):
        crypto.CryptAcquireContext(1, 2, 3)
    with pytest.raises(TypeError, match="GetSignatureKeyPair"):
        crypto.GenSignatureKeyPair(1)
    with pytest.raises(TypeError, match="VerifyDataHash"):
        crypto.VerifySignature(b"x")
    h.Destroy()
    k.Destroy()


def test_crypto_errors_raise_their_win32_classes(crypto, prov):
    import vell.win32

    cases = [
        (lambda: crypto.CryptCreateHash(prov, crypto.CALG_MD2, None), "NTE_BAD_ALGID", "CryptCreateHash"),
        (lambda: crypto.CryptCreateHash(prov, crypto.CALG_HMAC, None), "NTE_BAD_ALGID", "CryptCreateHash"),
        (lambda: crypto.CryptImportKey(prov, b"\x06\x02\x00\x00", None), "NTE_BAD_DATA", "CryptImportKey"),
        (lambda: crypto.CryptGetUserKey(prov, crypto.AT_SIGNATURE), None, "CryptGetUserKey"),
    ]
    for call, cls, name in cases:
        with pytest.raises(OSError) as caught:
            call()
        if cls:
            assert isinstance(caught.value, getattr(vell.win32, cls))
        assert caught.value.filename == name


def test_small_calls(crypto, prov):
    assert crypto.CryptGenRandom(prov, 0) == b""
    assert len(crypto.CryptGenRandom(prov, 33)) == 33
    assert len(crypto.CryptGenRandom(prov, b"seed")) == 4
    assert crypto.CryptAcquireContext("vell-test", None, crypto.PROV_RSA_FULL, crypto.CRYPT_NEWKEYSET) is not None
    assert crypto.CryptAcquireContext("vell-test", None, crypto.PROV_RSA_FULL, crypto.CRYPT_DELETEKEYSET) is None
    assert crypto.CRYPT_VERIFYCONTEXT == -0x10000000 and crypto.CALG_SHA == crypto.CALG_SHA1 == 0x8004
    text = crypto.CryptBinaryToString(bytes(range(49)), crypto.CRYPT_STRING_BASE64)
    assert text.replace("\r\n", "") == __import__("base64").b64encode(bytes(range(49))).decode()
    assert crypto.CryptStringToBinary(text, crypto.CRYPT_STRING_BASE64_ANY) == (bytes(range(49)), 0, 1)
    k = crypto.CryptGenKey(prov, crypto.CALG_3DES)
    assert crypto.CryptGetKeyParam(k, crypto.KP_ALGID) == crypto.CALG_3DES
    assert crypto.CryptGetKeyParam(k, crypto.KP_IV) == bytes(8)
    crypto.CryptSetKeyParam(k, crypto.KP_MODE, crypto.CRYPT_MODE_ECB)
    assert crypto.CryptGetKeyParam(k, crypto.KP_MODE) == crypto.CRYPT_MODE_ECB
    k.Destroy()
    one = crypto.CryptGenPrivateExponentOneKey(prov, crypto.AT_KEYEXCHANGE)
    with pytest.raises(OSError, match="CryptGenPrivateExponentOneKey"):
        crypto.CryptGenPrivateExponentOneKey(prov, 3)
    one.Destroy()


def test_verification_context_is_shared_and_survives_release(crypto):
    context = crypto.GetVerContext()
    key = crypto.GetVerKey()
    assert crypto.GetVerKey() is key and crypto.GetVerContext() is context
    crypt = crypto.GetVerCryptKey()
    secret = b"shipped data" * 5
    enciphered = crypto.CryptEncrypt(crypt, None, True, 0, secret)
    crypt.Destroy()  # clears only this object: the context keeps its key
    assert crypto.UnjumbleString(enciphered) == secret
    assert crypto.GetVerCryptKey() is crypt
    packed = crypto.CryptEncrypt(crypt, None, True, 0, zlib.compress(secret))
    assert crypto.UnjumbleString(packed, True) == secret
    import vell.win32

    with pytest.raises(vell.win32.NTE_BAD_DATA):
        crypto.UnjumbleString(b"not enciphered with the key")
    assert crypto.CryptGetKeyParam(crypto.GetVerKey(), crypto.KP_KEYLEN) == 1024
