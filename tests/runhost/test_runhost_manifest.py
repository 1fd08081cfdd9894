"""runhost verifies its installed files at start-up against the signed manifest beside it."""

import os
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import BUILD, RUNHOST, TIMEOUT

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../scripts"))
import vell_manifest as vm  # noqa: E402

MESSAGE_106 = "Your NOX client installation may have modified, damaged or corrupt files."
MESSAGE_109 = "There are extra files in your NOX client installation."


@pytest.fixture
def install(tmp_path):
    """A copy of the host with its scripts and manifest; run from a folder without a manifest."""
    folder = tmp_path / "bin"
    folder.mkdir()
    source = os.path.dirname(RUNHOST)
    for name in os.listdir(source):
        if name.endswith(".py") or name in ("runhost", "manifest.dat"):
            shutil.copy2(os.path.join(source, name), folder / name)
    return folder


def run(folder):
    env = dict(os.environ, LANG="C", LC_MESSAGES="")
    return subprocess.run([str(folder / "runhost")], capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=str(folder.parent), env=env)


def test_the_built_manifest_verifies(install):
    result = run(install)
    assert MESSAGE_106 not in result.stderr
    assert "InitSysIncludePaths() failed" not in result.stderr


def test_a_changed_default_script_stops_start_up(install):
    with open(install / "autoexec.py", "a") as f:
        f.write("# changed\n")
    result = run(install)
    assert result.returncode == 1
    assert MESSAGE_106 in result.stderr
    assert "autoexec.py" in result.stderr


def test_an_extra_file_in_a_closure_directory_shows_109(install):
    with open(os.path.join(BUILD, "keys", "manifest_signing_dev.blob"), "rb") as f:
        key = vm.key_from_blob(f.read())
    (install / "extra").mkdir()
    (install / "extra" / "listed.txt").write_bytes(b"listed")
    records = [vm.file_record("bin:/extra/listed.txt", vm.sign(key, b"listed"), vm.engine_crc(b"listed")),
               vm.file_record("bin:/extra/")]
    (install / "manifest.dat").write_bytes(vm.build(key, records, b"2026.01.01 00:00:00"))
    assert MESSAGE_106 not in run(install).stderr
    (install / "extra" / "stray.dll").write_bytes(b"stray")
    result = run(install)
    assert result.returncode == 1
    assert MESSAGE_109 in result.stderr
    assert "stray.dll" in result.stderr


def test_the_crypt_key_setting_names_another_blob(host, tmp_path):
    key = bytes(range(1, 25))
    block = b"\x00\x02" + b"\x07" * (128 - 3 - len(key)) + b"\x00" + key
    blob = struct.pack("<BBHII", 1, 2, 0, 0x6603, 0xA400) + block[::-1]
    (tmp_path / "crypt.blob").write_bytes(blob)
    host.script(
        """
        import sys, vell, vell.crypto as c
        def run():
            prov = c.GetVerContext()
            plain = bytes([8, 2, 0, 0, 3, 0x66, 0, 0, 24, 0, 0, 0]) + bytes(range(1, 25))
            k = c.CryptImportKey(prov, plain, None)
            data = c.CryptEncrypt(k, None, True, 0, b"shipped")
            print("unjumbled", c.UnjumbleString(data))
            sys.exit(0)
        """
    )
    result = host.run("verCryptKey=%s" % (tmp_path / "crypt.blob"))
    assert "unjumbled b'shipped'" in result.stdout, result.stderr
    result = host.run("verCryptKey=%s" % (tmp_path / "missing.blob"))
    assert result.returncode != 0
    assert "verCryptKey: cannot read the key blob" in result.stderr
