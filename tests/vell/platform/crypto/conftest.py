"""The build's development signing key and the independent manifest writer and reader."""

import os
import sys

import pytest

BUILD = os.environ.get("VELL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../../../build"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../scripts"))

import vell_manifest  # noqa: E402


@pytest.fixture(scope="session")
def signing_blob():
    with open(os.path.join(BUILD, "keys", "manifest_signing_dev.blob"), "rb") as f:
        return f.read()


@pytest.fixture(scope="session")
def signing_key(signing_blob):
    return vell_manifest.key_from_blob(signing_blob)


@pytest.fixture
def crypto():
    import vell  # noqa: F401
    import vell.crypto

    return vell.crypto


@pytest.fixture
def signing_prov(crypto, signing_blob):
    prov = crypto.CryptAcquireContext(None, crypto.MS_ENHANCED_PROV, crypto.PROV_RSA_FULL,
                                      crypto.CRYPT_VERIFYCONTEXT)
    key = crypto.CryptImportKey(prov, signing_blob, None)
    yield prov
    key.Destroy()
    prov.Release()
