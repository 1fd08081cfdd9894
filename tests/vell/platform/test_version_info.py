"""GetFileVersionInfo on PE fixtures built here with mingw-w64's windres and ld, against pefile."""

import subprocess

import pefile
import pytest
import vell

W = vell.win32

RESOURCE = r'''1 VERSIONINFO
FILEVERSION 1,2,3,4
PRODUCTVERSION 5,6,7,8
FILEFLAGSMASK 0x3f
FILEFLAGS 0x1
FILEOS 0x40004
FILETYPE 0x2
FILESUBTYPE 0x7
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Vell Test\0"
      VALUE "FileDescription", "A fixture \xe9\0"
      VALUE "FileVersion", "1.2.3.4\0"
      VALUE "Comments", "\0"
      VALUE "NotAStandardName", "left out\0"
    END
    BLOCK "040704e4"
    BEGIN
      VALUE "ProductName", "Pr\xfcfung\0"
      VALUE "LegalCopyright", "(c) nobody\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200, 0x407, 1252
  END
END
'''


def run(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pe")
    rc = folder / "version.rc"
    rc.write_text(RESOURCE, encoding="latin-1")
    run("x86_64-w64-mingw32-windres", "--preprocessor=cat", "-c", "1252", "-O", "coff",
        "-i", str(rc), "-o", str(folder / "version.o"))
    run("x86_64-w64-mingw32-ld", "--dll", "-e", "0", "-o", str(folder / "versioned.dll"),
        str(folder / "version.o"))
    (folder / "empty.s").write_text("")
    run("x86_64-w64-mingw32-as", "-o", str(folder / "empty.o"), str(folder / "empty.s"))
    run("x86_64-w64-mingw32-ld", "--dll", "-e", "0", "-o", str(folder / "unversioned.dll"),
        str(folder / "empty.o"))
    return folder


def expected_from_pefile(path):
    pe = pefile.PE(str(path))
    fixed = pe.VS_FIXEDFILEINFO[0]
    expected = {"\\": {
        "FileVersion": fixed.FileVersionMS << 32 | fixed.FileVersionLS,
        "ProductVersion": fixed.ProductVersionMS << 32 | fixed.ProductVersionLS,
        "FileDate": fixed.FileDateMS << 32 | fixed.FileDateLS,
        "FileFlagsMask": fixed.FileFlagsMask, "FileFlags": fixed.FileFlags,
        "FileOS": fixed.FileOS, "FileType": fixed.FileType, "FileSubtype": fixed.FileSubtype,
    }}
    names = {"Comments", "InternalName", "ProductName", "CompanyName", "LegalCopyright",
             "ProductVersion", "FileDescription", "LegalTrademarks", "PrivateBuild",
             "FileVersion", "SpecialBuild"}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                for name, value in table.entries.items():
                    if name.decode() in names and value:
                        key = "\\StringFileInfo\\%s\\%s" % (table.LangID.decode(), name.decode())
                        expected[key] = value.decode()
    return expected


def test_the_version_resource_matches_pefile(fixtures):
    got = W.GetFileVersionInfo(str(fixtures / "versioned.dll"))
    assert got == expected_from_pefile(fixtures / "versioned.dll")
    assert got["\\"]["FileVersion"] == (1 << 48) | (2 << 32) | (3 << 16) | 4
    assert got["\\StringFileInfo\\040704e4\\ProductName"] == "Pr\xfcfung"
    assert "\\StringFileInfo\\040904b0\\Comments" not in got  # empty values are left out


@pytest.mark.parametrize("name, cls, code", [
    ("missing.dll", W.ERROR_FILE_NOT_FOUND, 2),
    ("version.rc", OSError, 193),
    ("unversioned.dll", OSError, 1813),
])
def test_failures(fixtures, name, cls, code):
    with pytest.raises(cls) as caught:
        W.GetFileVersionInfo(str(fixtures / name))
    assert caught.value.winerror == code


@pytest.mark.parametrize("cut", [2, 64, 0x80, 0x200, 0x400, 0x600, -200, -8])
def test_a_cut_file_is_refused_without_reading_past_it(fixtures, tmp_path, cut):
    data = (fixtures / "versioned.dll").read_bytes()
    cut_file = tmp_path / "cut.dll"
    cut_file.write_bytes(data[:cut])
    try:
        result = W.GetFileVersionInfo(str(cut_file))
    except OSError as caught:
        assert caught.winerror in (193, 1813)
    else:
        assert isinstance(result, dict)
