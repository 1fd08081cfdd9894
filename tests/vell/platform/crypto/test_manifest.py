"""Signed manifests: PackManifest and VerifyManifestFile against the independent writer and
reader of scripts/vell_manifest.py, and the checks of installed trees."""

import os
import struct

import pytest
import vell

import vell_manifest as vm

STAMP = b"2026.01.01 00:00:00"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def file_entry(key, path, contents, crc=None):
    return vm.file_record(path, vm.sign(key, contents), vm.engine_crc(contents) if crc is None else crc)


def test_pack_round_trips_through_the_independent_reader(crypto, signing_prov, signing_key):
    records = [("bin:/a.dll", b"\x01\x02", 7), (b"bin:/b.py", b"", -1), b"lib:/scripts", "lib:/\u00e9t\u00e9",
               ("root:/\U0001f600/x", b"sig")]
    data = crypto.PackManifest(records, "stamp", signing_prov, crypto.CALG_SHA1)
    version, parsed, timestamp, signed, signature = vm.parse(data)
    assert version == 3 and timestamp == b"stamp"
    assert parsed == [("file", "bin:/a.dll", b"\x01\x02", 7), ("file", "bin:/b.py", b"", 0xFFFFFFFF),
                      ("path", "lib:/scripts"), ("path", "lib:/\u00e9t\u00e9"), ("file", "root:/\U0001f600/x", b"sig", 0)]
    assert vm.verify(signing_key.public_key(), signed, signature)
    assert len(signature) == 128


def test_pack_argument_errors(crypto, signing_prov):
    for records, error in [(5, TypeError), ([("p",)], TypeError), ([3], TypeError)]:
        with pytest.raises(error):
            crypto.PackManifest(records, "", signing_prov, crypto.CALG_SHA1)
    with pytest.raises(TypeError, match="PackManifest"):
        crypto.PackManifest([], "", None, crypto.CALG_SHA1)


def test_written_manifests_verify_and_give_their_paths(crypto, signing_key, tmp_path):
    a = write(tmp_path / "a.txt", b"alpha")
    records = [file_entry(signing_key, a, b"alpha"), vm.path_record("lib:/one"), vm.path_record("lib:/two")]
    manifest = write(tmp_path / "manifest.dat", vm.build(signing_key, records, STAMP))
    assert crypto.VerifyManifestFile(manifest) == ["lib:/one", "lib:/two"]
    assert crypto.VerifyManifestFile(manifest.encode()) == ["lib:/one", "lib:/two"]


@pytest.mark.parametrize("version", [1, 2])
def test_older_versions_have_file_records_only(crypto, signing_key, tmp_path, version):
    a = write(tmp_path / "a.txt", b"alpha")
    record = vm.file_record(a, vm.sign(signing_key, b"alpha"), 99, version=version)
    manifest = write(tmp_path / "m.dat", vm.build(signing_key, [record], STAMP, version=version))
    assert crypto.VerifyManifestFile(manifest) == []


def test_empty_manifest_is_nine_bytes_and_a_signature(crypto, signing_key, tmp_path):
    data = vm.build(signing_key, [], b"")
    assert data[:9] == b"\x03" + bytes(8) and len(data) == 9 + 128
    assert crypto.VerifyManifestFile(write(tmp_path / "m.dat", data)) == []


def test_every_cut_before_the_signature_underflows(crypto, signing_key, tmp_path):
    records = [vm.file_record("bin:/x", b"sig", 1), vm.path_record("lib:/p")]
    body = vm.unsigned(records, STAMP)
    data = body + vm.sign(signing_key, body)
    path = tmp_path / "m.dat"
    for cut in range(len(body)):
        write(path, data[:cut])
        with pytest.raises(RuntimeError, match="^InBuf underflow$"):
            crypto.VerifyManifestFile(str(path))


BAD_SIGNATURE = '^Bad manifest signature, timestamp "2026.01.01 00:00.00", expected "2026.01.01 00:00:00"$'


def test_cuts_in_the_signature_and_changed_bytes_fail_the_signature(crypto, signing_key, tmp_path):
    records = [vm.file_record("bin:/x", b"sig", 1), vm.path_record("lib:/p")]
    body = vm.unsigned(records, STAMP)
    data = body + vm.sign(signing_key, body)
    path = tmp_path / "m.dat"
    changes = [data[:len(body)], data[:-1], data + b"\x00"]
    for offset in (12, len(body) - 3, len(body) + 5):  # a path unit, the timestamp, the signature
        changed = bytearray(data)
        changed[offset] ^= 1
        changes.append(bytes(changed))
    for bad in changes:
        write(path, bad)
        with pytest.raises(RuntimeError, match=BAD_SIGNATURE):
            crypto.VerifyManifestFile(str(path))


@pytest.mark.parametrize("record,message", [
    (b"\x02", "^invalid field type 2$"),
    (b"\x00" + struct.pack("<I", 0xFFFFFFFF), "^invalid size -1 words$"),
])
def test_layout_errors(crypto, signing_key, tmp_path, record, message):
    body = b"\x03" + struct.pack("<I", 1) + record + bytes(16)
    with pytest.raises(RuntimeError, match=message):
        crypto.VerifyManifestFile(write(tmp_path / "m.dat", body + vm.sign(signing_key, body)))


def test_bad_versions_and_huge_counts(crypto, signing_key, tmp_path):
    with pytest.raises(RuntimeError, match="^invalid manifest version 4$"):
        crypto.VerifyManifestFile(write(tmp_path / "m.dat", b"\x04" + bytes(20)))
    # A count of 2^32-1 in 20 bytes: underflow, nothing sized from the count.
    with pytest.raises(RuntimeError, match="^InBuf underflow$"):
        crypto.VerifyManifestFile(write(tmp_path / "m.dat", b"\x03" + b"\xff" * 4 + bytes(15)))


def test_bad_utf8_in_a_path_record_fails_the_whole_manifest(crypto, signing_key, tmp_path):
    records = [vm.path_record("lib:/good"), vm.path_record(b"lib:/\xff")]
    with pytest.raises(UnicodeDecodeError):
        crypto.VerifyManifestFile(write(tmp_path / "m.dat", vm.build(signing_key, records, STAMP)))


def test_a_missing_manifest_raises_with_the_line_the_check_writes(crypto):
    with pytest.raises(vell.error, match=r"^Couldn't open file \\nonexistent\\m\.dat$"):
        crypto.VerifyManifestFile("/nonexistent/m.dat")


class Tree:
    def __init__(self, root, key):
        self.root = str(root)
        self.key = key
        os.makedirs(self.root)

    def path(self, name):
        return os.path.join(self.root, name)

    def file(self, name, data=b"contents"):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        return write(self.path(name), data)

    def manifest(self, records):
        return write(self.path("manifest.dat"), vm.build(self.key, records, STAMP))

    def listed(self, name, data=b"contents", crc=None):
        self.file(name, data)
        return file_entry(self.key, self.path(name), data, crc)

    def closure(self, name=""):
        return vm.file_record(os.path.join(self.root, name, ""))


@pytest.fixture
def tree(tmp_path, signing_key):
    return Tree(tmp_path / "install", signing_key)


def test_closure_ignores_cab_and_lbw_and_lists_subdirectories(crypto, tree):
    records = [tree.listed("d/a.dll"), tree.listed("d/sub/b.txt")]
    tree.file("d/setup.cab")
    tree.file("d/x.LBW")
    tree.file("d/.cab")
    manifest = tree.manifest(records + [tree.closure("d")])
    assert crypto.VerifyManifestFile(manifest) == []
    os.makedirs(tree.path("d/empty"))
    with pytest.raises(RuntimeError, match=r"^VerifyDirClosure: Unkown files found:\n.*empty/\n$"):
        crypto.VerifyManifestFile(manifest)


def test_an_unknown_file_whose_name_is_not_utf8_is_named_escaped(crypto, tree):
    manifest = tree.manifest([tree.listed("d/a.dll"), tree.closure("d")])
    with open(os.path.join(tree.path("d").encode(), b"\xff.bin"), "wb"):
        pass
    with pytest.raises(RuntimeError, match=r"^VerifyDirClosure: Unkown files found:\n.*\\xff\.bin\n$"):
        crypto.VerifyManifestFile(manifest)


def test_a_directory_record_before_its_files_fails(crypto, tree):
    manifest = tree.manifest([tree.closure("d"), tree.listed("d/a.dll")])
    with pytest.raises(RuntimeError, match=r"a\.dll"):
        crypto.VerifyManifestFile(manifest)


def test_two_spellings_of_one_name_the_unlisted_is_unknown(crypto, tree):
    manifest = tree.manifest([tree.listed("d/a.dll"), tree.closure("d")])
    tree.file("d/A.DLL")
    with pytest.raises(RuntimeError, match=r"A\.DLL\n$"):
        crypto.VerifyManifestFile(manifest)


def test_changed_file_and_crc_mismatch(crypto, tree):
    entry = tree.listed("a.txt", b"original")
    manifest = tree.manifest([entry])
    assert crypto.VerifyManifestFile(manifest) == []
    tree.file("a.txt", b"changed")
    crc = vm.engine_crc(b"changed")
    expected = vm.engine_crc(b"original")
    with pytest.raises(RuntimeError, match="^bad signature for file .*a.txt, crc:%x, expected:%x$" % (crc, expected)):
        crypto.VerifyManifestFile(manifest)
    # A recorded CRC that differs passes on the signature alone.
    manifest = tree.manifest([tree.listed("b.txt", b"data", crc=1234)])
    assert crypto.VerifyManifestFile(manifest) == []


def test_missing_file_raises_with_its_line(crypto, tree):
    manifest = tree.manifest([file_entry(tree.key, tree.path("gone.txt"), b"x")])
    with pytest.raises(RuntimeError, match="^File not found: .*gone.txt$"):
        crypto.VerifyManifestFile(manifest)


def test_missing_manifest_raises(crypto, tree):
    with pytest.raises(Exception):
        crypto.VerifyManifestFile(tree.path("no-such-manifest.dat"))
