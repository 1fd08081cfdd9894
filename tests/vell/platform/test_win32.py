"""vell.win32 with its Linux meanings: error classes, constants, the registry file, the clipboard,
ShellExecute and the system figures."""

import errno
import os
import resource
import stat
import sys
import time

import pytest
import vell

W = vell.win32

ERRORS = [
    ("ERROR_INVALID_FUNCTION", 1, OSError), ("ERROR_FILE_NOT_FOUND", 2, FileNotFoundError),
    ("ERROR_PATH_NOT_FOUND", 3, FileNotFoundError), ("ERROR_ACCESS_DENIED", 5, PermissionError),
    ("ERROR_INVALID_HANDLE", 6, OSError), ("ERROR_ARENA_TRASHED", 7, OSError),
    ("ERROR_NOT_ENOUGH_MEMORY", 8, OSError), ("ERROR_INVALID_BLOCK", 9, OSError),
    ("ERROR_BAD_ENVIRONMENT", 10, OSError), ("ERROR_BAD_FORMAT", 11, OSError),
    ("ERROR_INVALID_ACCESS", 12, OSError), ("ERROR_INVALID_DATA", 13, OSError),
    ("ERROR_OUTOFMEMORY", 14, OSError), ("ERROR_INVALID_DRIVE", 15, FileNotFoundError),
    ("ERROR_CURRENT_DIRECTORY", 16, PermissionError), ("ERROR_WRITE_PROTECT", 19, OSError),
    ("ERROR_NOT_SUPPORTED", 50, OSError), ("ERROR_INVALID_PARAMETER", 87, OSError),
    ("ERROR_OPEN_FAILED", 110, OSError), ("ERROR_DISK_FULL", 112, OSError),
    ("ERROR_CALL_NOT_IMPLEMENTED", 120, OSError), ("ERROR_INVALID_NAME", 123, OSError),
    ("ERROR_MOD_NOT_FOUND", 126, FileNotFoundError), ("ERROR_PROC_NOT_FOUND", 127, FileNotFoundError),
    ("ERROR_BAD_ARGUMENTS", 160, OSError), ("ERROR_BUSY", 170, OSError),
    ("ERROR_MORE_DATA", 234, OSError),
    ("NTE_BAD_UID", 0x80090001, OSError), ("NTE_BAD_HASH", 0x80090002, OSError),
    ("NTE_BAD_KEY", 0x80090003, OSError), ("NTE_BAD_LEN", 0x80090004, OSError),
    ("NTE_BAD_DATA", 0x80090005, OSError), ("NTE_BAD_SIGNATURE", 0x80090006, OSError),
    ("NTE_BAD_VER", 0x80090007, OSError), ("NTE_BAD_ALGID", 0x80090008, OSError),
    ("NTE_BAD_FLAGS", 0x80090009, OSError), ("NTE_BAD_TYPE", 0x8009000A, OSError),
    ("NTE_BAD_KEY_STATE", 0x8009000B, OSError), ("NTE_BAD_HASH_STATE", 0x8009000C, OSError),
    ("NTE_NO_KEY", 0x8009000D, OSError), ("NTE_NO_MEMORY", 0x8009000E, OSError),
    ("NTE_EXISTS", 0x8009000F, FileExistsError), ("NTE_DOUBLE_ENCRYPT", 0x80090012, OSError),
    ("NTE_BAD_PROV_TYPE", 0x80090014, OSError), ("NTE_BAD_PUBLIC_KEY", 0x80090015, OSError),
    ("NTE_BAD_KEYSET", 0x80090016, OSError), ("NTE_PROV_TYPE_NOT_DEF", 0x80090017, OSError),
    ("NTE_PROV_TYPE_ENTRY_BAD", 0x80090018, OSError), ("NTE_KEYSET_NOT_DEF", 0x80090019, OSError),
    ("NTE_KEYSET_ENTRY_BAD", 0x8009001A, OSError), ("NTE_PROV_TYPE_NO_MATCH", 0x8009001B, OSError),
    ("NTE_SIGNATURE_FILE_BAD", 0x8009001C, OSError), ("NTE_PROVIDER_DLL_FAIL", 0x8009001D, OSError),
    ("NTE_PROV_DLL_NOT_FOUND", 0x8009001E, FileNotFoundError),
    ("NTE_BAD_KEYSET_PARAM", 0x8009001F, OSError), ("NTE_FAIL", 0x80090020, OSError),
    ("NTE_SILENT_CONTEXT", 0x80090022, OSError),
]


def signed(code):
    return code - (1 << 32) if code >= 1 << 31 else code


def test_there_are_57_classes():
    assert len(ERRORS) == 57
    assert len({n for n in dir(W) if n.startswith(("ERROR_", "NTE_"))}) == 57


@pytest.mark.parametrize("name, code, base", ERRORS)
def test_each_class_derives_from_the_subclass_of_its_posix_counterpart(name, code, base):
    cls = getattr(W, name)
    assert cls.__name__ == name and cls.__module__ == "vell.win32"
    assert cls.__bases__ == (base,)
    assert issubclass(cls, OSError)
    with pytest.raises(cls) as caught:
        raise_code(code)
    assert caught.value.winerror == signed(code)


def raise_code(code):
    """Raises through the mapped error of a Windows call: the session functions raise 126."""
    import ctypes
    raiser = getattr(ctypes.PyDLL(vell.__file__), "_Z15RaiseWin32ErrorPKcj")  # the exported C++ name
    raiser.restype = ctypes.py_object
    raiser.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    raiser(None, code)


def test_a_code_without_a_class_is_plain_oserror_with_its_counterpart():
    with pytest.raises(OSError) as caught:
        raise_code(32)
    assert type(caught.value) is OSError and caught.value.winerror == 32
    assert caught.value.errno == errno.EBUSY
    with pytest.raises(OSError) as caught:
        raise_code(999)
    assert type(caught.value) is OSError and caught.value.errno == errno.EINVAL


def test_the_file_name_and_the_thread_last_error():
    with pytest.raises(W.ERROR_MOD_NOT_FOUND) as caught:
        W.WTSRegisterSessionNotification(0, 0)
    assert caught.value.filename == "WTSRegisterSessionNotification could not be loaded"
    assert caught.value.winerror == 126 and caught.value.errno == errno.ENOENT
    with pytest.raises(W.ERROR_MOD_NOT_FOUND) as caught:
        W.WTSUnRegisterSessionNotification(0)
    assert caught.value.filename == "WTSUnRegisterSessionNotification could not be loaded"


def test_atomic_file_read_raises_the_mapped_class(tmp_path):
    with pytest.raises(W.ERROR_FILE_NOT_FOUND) as caught:
        vell.AtomicFileRead(str(tmp_path / "missing"))
    assert caught.value.filename == str(tmp_path / "missing")


CONSTANTS = {
    "_HOOK_ALLOC": 1, "_HOOK_REALLOC": 2, "_HOOK_FREE": 3, "_FREE_BLOCK": 0, "_NORMAL_BLOCK": 1,
    "_CRT_BLOCK": 2, "_IGNORE_BLOCK": 3, "_CLIENT_BLOCK": 4,
    "MiniDumpNormal": 0, "MiniDumpWithDataSegs": 1, "MiniDumpWithFullMemory": 2,
    "MiniDumpWithUnloadedModules": 0x20, "MiniDumpWithIndirectlyReferencedMemory": 0x40,
    "MiniDumpWithProcessThreadData": 0x100, "MiniDumpWithPrivateReadWriteMemory": 0x200,
    "CSIDL_FLAG_CREATE": 0x8000, "CSIDL_ADMINTOOLS": 0x30, "CSIDL_COMMON_ADMINTOOLS": 0x2F,
    "CSIDL_APPDATA": 0x1A, "CSIDL_COMMON_APPDATA": 0x23, "CSIDL_COMMON_DOCUMENTS": 0x2E,
    "CSIDL_COOKIES": 0x21, "CSIDL_HISTORY": 0x22, "CSIDL_INTERNET_CACHE": 0x20,
    "CSIDL_LOCAL_APPDATA": 0x1C, "CSIDL_MYPICTURES": 0x27, "CSIDL_PERSONAL": 5,
    "CSIDL_PROGRAM_FILES": 0x26, "CSIDL_PROGRAM_FILES_COMMON": 0x2B, "CSIDL_SYSTEM": 0x25,
    "CSIDL_WINDOWS": 0x24, "CSIDL_FONTS": 0x14, "CSIDL_MYDOCUMENTS": 5, "CSIDL_MYMUSIC": 0x0D,
    "CSIDL_MYVIDEO": 0x0E,
    "VER_SUITE_BACKOFFICE": 4, "VER_SUITE_BLADE": 0x400, "VER_SUITE_DATACENTER": 0x80,
    "VER_SUITE_ENTERPRISE": 2, "VER_SUITE_EMBEDDEDNT": 0x40, "VER_SUITE_PERSONAL": 0x200,
    "VER_SUITE_SINGLEUSERTS": 0x100, "VER_SUITE_SMALLBUSINESS": 1,
    "VER_SUITE_SMALLBUSINESS_RESTRICTED": 0x20, "VER_SUITE_TERMINAL": 0x10,
    "VER_NT_DOMAIN_CONTROLLER": 2, "VER_NT_SERVER": 3, "VER_NT_WORKSTATION": 1,
}


def test_the_constants():
    assert {name: getattr(W, name) for name in CONSTANTS} == CONSTANTS


def test_the_submodule_is_importable():
    import vell.win32 as again
    assert again is W is sys.modules["vell.win32"]


# ---- registry ---------------------------------------------------------------------------

REGISTRY = r'''Windows Registry Editor Version 5.00

; a comment
[HKEY_LOCAL_MACHINE\SOFTWARE\Vell]
@="the default"
"Text"="say \"hi\" \\ there"
"Count"=dword:0000002a
"Big"=hex(5):00,00,01,02
"Blob"=hex:01,02,\
  ff
"Expand"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00
"EmptyFirst"=hex(7):00,00,61,00,00,00,00,00
"Unended"=hex(7):61,00,00,00,62,00
"Quad"=hex(b):01,00,00,00,00,00,00,80
"Nothing"=hex(0):
"Other"=hex(20):07,08
"Short"=hex(4):01
this line is not a value
"Bad"=dword:nothex

[HKEY_CURRENT_USER\Software\Mixed Case]
"Name"="user"
'''

REGISTRY_CASES = [
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "", "the default"),
    (r"HKEY_LOCAL\SOFTWARE\Vell", "Text", 'say "hi" \\ there'),
    (r"HKEY_LOCAL_MACHINE\software\vell", "count", 42),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Big", 0x0102),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Blob", b"\x01\x02\xff"),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Expand", "%HOME%"),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Multi", ["a", "bc"]),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "EmptyFirst", []),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Unended", ["a", "b"]),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Quad", 0x8000000000000001),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Nothing", None),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Other", b"\x07\x08"),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Short", 1),
    (r"HKEY_CURRENT_U\Software\Mixed Case", "Name", "user"),
]


@pytest.fixture
def registry(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    (tmp_path / "vell").mkdir()
    path = tmp_path / "vell" / "registry.reg"
    path.write_text(REGISTRY)
    return path


@pytest.mark.parametrize("key, name, expected", REGISTRY_CASES)
def test_registry_values_of_every_type(registry, key, name, expected):
    assert W.RegistryGetValue(key, name) == expected
    assert W.RegistryGetValue(key, name, 1) == expected  # the view flag is ignored


@pytest.mark.parametrize("key, name", [
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Missing", "Text"),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Missing"),
    (r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Bad"),
    (r"HKEY_LOCAL_MACHINE", "Text"),
    (r"\SOFTWARE\Vell", "Text"),  # an empty root part is HKEY_CLASSES_ROOT
])
def test_a_missing_key_or_value_is_windows_error_2(registry, key, name):
    with pytest.raises(OSError) as caught:
        W.RegistryGetValue(key, name)
    assert caught.value.winerror == 2 and isinstance(caught.value, FileNotFoundError)
    assert not isinstance(caught.value, W.ERROR_FILE_NOT_FOUND)


@pytest.mark.parametrize("key", [r"HKLM\SOFTWARE\Vell", r"HKEY_LOCAL_MACHINEX\x", "nothing"])
def test_an_unknown_root_is_refused(registry, key):
    with pytest.raises(TypeError, match="^invalid root$"):
        W.RegistryGetValue(key, "Text")


@pytest.mark.parametrize("text", ["", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vell]\n\"Text\"=\"x\"\n"])
def test_a_file_without_the_header_holds_nothing(registry, text):
    registry.write_text(text)
    with pytest.raises(FileNotFoundError):
        W.RegistryGetValue(r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Text")


def test_no_file_holds_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        W.RegistryGetValue(r"HKEY_LOCAL_MACHINE\SOFTWARE\Vell", "Text")


# ---- clipboard --------------------------------------------------------------------------


def test_the_clipboard():
    W.SetClipboardData(b"bytes\x00after", 7)
    assert W.GetClipboardData() is None and W.GetClipboardUnicode() is None
    assert W.GetClipboardData(7) == b"bytes\x00after\x00"
    W.SetClipboardData("unicode é ✓", 7)  # unicode ignores the format
    assert W.GetClipboardData(7) is None
    assert W.GetClipboardUnicode() == "unicode é ✓"
    assert W.GetClipboardData() == "unicode é ✓"
    assert W.GetClipboardData(13) == "unicode é ✓\x00".encode("utf-16-le")
    W.SetClipboardData("é ✓".encode() + b"\x00rest")
    assert W.GetClipboardData() == "é ✓"
    assert W.GetClipboardUnicode() == "é ✓"
    for bad in (5, None, ["x"]):
        with pytest.raises(TypeError, match="^string or unicode object required$"):
            W.SetClipboardData(bad)


# ---- ShellExecute -----------------------------------------------------------------------

RECORDER = """#!/bin/sh
out="$1"; shift
for a in "$@"; do printf '%s\\n' "$a"; done > "$out.tmp"
pwd >> "$out.tmp"
mv "$out.tmp" "$out"
"""


def wait_for(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not path.exists():
        assert time.monotonic() < deadline, "%s did not appear" % path
        time.sleep(0.01)
    return path.read_text().splitlines()


@pytest.fixture
def fake_xdg_open(tmp_path, monkeypatch):
    """An xdg-open on PATH that records its arguments, one a line, into opened.txt."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    script = bindir / "xdg-open"
    script.write_text('#!/bin/sh\nfor a in "$@"; do printf \'%%s\\n\' "$a"; done > %s.tmp\n'
                      'mv %s.tmp %s\n' % ((tmp_path / "opened.txt",) * 3))
    script.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (bindir, os.environ["PATH"]))
    return tmp_path / "opened.txt"


@pytest.mark.parametrize("verb", [None, "open", "explore", "OPEN"])
def test_a_url_goes_to_xdg_open_as_one_argument(fake_xdg_open, verb):
    url = "https://example.invalid/a b;rm -rf x?q=$(echo hi)"
    W.ShellExecute(0, verb, url, "--not-passed", "")
    assert wait_for(fake_xdg_open) == [url]


def test_a_document_goes_to_xdg_open_without_parameters(fake_xdg_open, tmp_path):
    document = tmp_path / "notes; echo x.txt"
    document.write_text("x")
    W.ShellExecute(0, None, str(document), "a b c", str(tmp_path))
    assert wait_for(fake_xdg_open) == [str(document)]


@pytest.mark.parametrize("parameters, expected", [
    ("", []),
    ("one two", ["one", "two"]),
    ('"with space" plain', ["with space", "plain"]),
    (r'a\\\"b "c\\" d', [r'a\"b', "c\\", "d"]),
    (r'back\\slash "in ""quoted"" text"', [r"back\\slash", 'in "quoted" text']),
    ("  ;ls   $(x)  ", [";ls", "$(x)"]),
])
def test_an_executable_is_started_with_its_split_parameters(tmp_path, parameters, expected):
    program = tmp_path / "recorder"
    program.write_text(RECORDER)
    program.chmod(0o755)
    out = tmp_path / "args.txt"
    workdir = tmp_path / "work"
    workdir.mkdir()
    W.ShellExecute(0, "open", str(program), '"%s" %s' % (out, parameters), str(workdir))
    assert wait_for(out) == expected + [str(workdir)]


@pytest.mark.parametrize("verb, target, code", [
    (None, "{tmp}/missing", 2),
    ("open", "relative-missing", 2),
    ("print", "{tmp}", 31),
    ("edit", "https://example.invalid", 31),
])
def test_shell_execute_errors(tmp_path, verb, target, code):
    texts = {2: "The specified file was not found",
             31: "There is no application associated with the given file name extension. This "
                 "error will also be returned if you attempt to print a file that is not printable"}
    with pytest.raises(OSError) as caught:
        W.ShellExecute(0, verb, target.format(tmp=tmp_path), "", "")
    assert caught.value.winerror == code
    assert caught.value.strerror == "ShellExecute failed with error %d: %s" % (code, texts[code])


def test_without_xdg_open_a_url_has_no_association(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(OSError) as caught:
        W.ShellExecute(0, None, "https://example.invalid", "", "")
    assert caught.value.winerror == 31


# ---- system figures ---------------------------------------------------------------------


def meminfo():
    with open("/proc/meminfo") as f:
        return {k: int(v.split()[0]) * 1024 for k, v in (line.split(":", 1) for line in f)}


def test_global_memory_status_matches_meminfo():
    before = meminfo()
    status = W.GlobalMemoryStatus()
    assert set(status) == {"MemoryLoad", "TotalPhys", "AvailPhys", "TotalPageFile",
                           "AvailPageFile", "TotalVirtual", "AvailVirtual", "AvailExtendedVirtual"}
    assert status["TotalPhys"] == before["MemTotal"]
    assert status["TotalPageFile"] == before["CommitLimit"]
    assert abs(status["AvailPhys"] - before["MemAvailable"]) < (256 << 20)
    expected_load = 100 - 100 * status["AvailPhys"] // status["TotalPhys"]
    assert status["MemoryLoad"] == expected_load
    assert status["AvailExtendedVirtual"] == 0
    assert 0 < status["AvailVirtual"] < status["TotalVirtual"] <= 1 << 47


def test_process_memory_info_matches_procfs_and_getrusage():
    info = W.GetProcessMemoryInfo()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    with open("/proc/self/status") as f:
        status = {k: int(v.split()[0]) * 1024 for k, v in (line.split(":", 1) for line in f)
                  if v.strip().endswith("kB")}
    assert abs(info["WorkingSetSize"] - status["VmRSS"]) < (16 << 20)
    assert info["PeakWorkingSetSize"] <= status["VmHWM"]
    assert 0 < info["PageFaultCount"] <= usage.ru_minflt + usage.ru_majflt
    assert info["PeakPagefileUsage"] >= info["PagefileUsage"] > 0
    assert all(info[k] == 0 for k in info if k.startswith("Quota"))


def test_io_counters_match_procfs():
    with open("/proc/self/io") as f:
        before = {k: int(v) for k, v in (line.split(":") for line in f)}
    counters = W.GetProcessIoCounters()
    assert counters["ReadOperationCount"] >= before["syscr"]
    assert counters["WriteTransferCount"] >= before["wchar"]
    assert counters["OtherOperationCount"] == counters["OtherTransferCount"] == 0


@pytest.mark.parametrize("function", ["GetSystemInfo", "GetNativeSystemInfo"])
def test_system_info(function):
    info = getattr(W, function)()
    assert info["ProcessorArchitecture"] == "PROCESSOR_ARCHITECTURE_AMD64"
    assert info["PageSize"] == info["AllocationGranularity"] == os.sysconf("SC_PAGESIZE")
    assert info["NumberOfProcessors"] == os.cpu_count()
    assert info["ActiveProcessorMask"] == sum(1 << c for c in os.sched_getaffinity(0) if c < 64)
    with open("/proc/sys/vm/mmap_min_addr") as f:
        assert info["MinimumApplicationAddress"] == int(f.read())
    assert info["MaximumApplicationAddress"] == (1 << 47) - 4096 - 1
    assert info["ProcessorLevel"] == vell.sysinfo.cpu.family
    assert info["ProcessorRevision"] == vell.sysinfo.cpu.revision


def test_system_time_as_file_time():
    before = time.time_ns() // 100 + 116444736000000000
    now = W.GetSystemTimeAsFileTime()
    after = time.time_ns() // 100 + 116444736000000000
    assert before <= now <= after and now > 10**17


@pytest.mark.parametrize("call", [
    lambda: W.GetProcessWorkingSetSize(),
    lambda: W.SetProcessWorkingSetSize(),
    lambda: W.SetProcessWorkingSetSize(1, 2),
])
def test_working_set_calls_are_unbound(call):
    with pytest.raises(NotImplementedError, match="^not availible on this platform$"):
        call()


def test_transgaming_queries():
    assert W.TGGetVersion() == "Invalid"
    for name in ("TGGetOS", "TGGetSystemInfo"):
        with pytest.raises(NotImplementedError, match="^%s$" % name):
            getattr(W, name)()


@pytest.mark.parametrize("args, expected", [
    ((1,), (1, None, (None, None), (False,))),
    ((1, 2), (1, 2, (None, None), (False,))),
    ((1, 2, (3, 4), (5,)), (1, 2, (3, 4), (5,))),
])
def test_the_argument_test(args, expected):
    assert W.Test(*args) == expected


def test_the_argument_test_refuses_a_wrong_shape():
    with pytest.raises(TypeError):
        W.Test(1, 2, (3,))


def test_a_forked_child_reads_its_own_figures():
    parent = W.GetProcessMemoryInfo()["WorkingSetSize"]  # the procfs files are held open now
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            blob = bytearray(128 << 20)
            blob[::4096] = b"x" * len(blob[::4096])
            os.write(writer, str(W.GetProcessMemoryInfo()["WorkingSetSize"]).encode())
        finally:
            os._exit(0)
    os.close(writer)
    reported = int(os.read(reader, 64))
    os.close(reader)
    os.waitpid(child, 0)
    # The parent's own files would show no growth; the child's show the 128 MiB, less what ASan's
    # allocator drops of its own pages meanwhile (seen at half of it on a loaded machine).
    assert reported >= parent + (32 << 20)
    assert W.GetProcessMemoryInfo()["WorkingSetSize"] < reported


def test_each_bad_line_is_skipped_with_one_warning(registry):
    import subprocess
    code = ("import vell\n"
            "print(vell.win32.RegistryGetValue(r'HKEY_LOCAL_MACHINE\\SOFTWARE\\Vell', 'Count'))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, env=dict(os.environ))
    assert result.stdout.split() == ["42"], result.stderr
    warnings = [line for line in result.stderr.splitlines() if "skipped line" in line]
    bad = [n for n, line in enumerate(REGISTRY.splitlines(), 1)
           if line.startswith(("this line", '"Bad"'))]
    assert [w.split(":", 1)[1] for w in warnings] == [
        "RegistryGetValue: skipped line %d of %s" % (n, registry) for n in bad]
    assert all(w.startswith("[W] ") for w in warnings)
