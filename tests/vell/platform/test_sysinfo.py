"""vell.sysinfo against independent sources read in the same test."""

import os
import resource
import time

import pytest
import vell

SYSINFO = vell.sysinfo


def cpuinfo():
    """The first processor's fields of /proc/cpuinfo."""
    fields = {}
    with open("/proc/cpuinfo") as f:
        for line in f:
            if not line.strip():
                break
            key, _, value = line.partition(":")
            fields[key.strip()] = value.strip()
    return fields


def meminfo():
    with open("/proc/meminfo") as f:
        return {k: int(v.split()[0]) * 1024 for k, v in (line.split(":", 1) for line in f)}


def test_the_processor_matches_cpuinfo():
    info = cpuinfo()
    cpu = SYSINFO.cpu
    family, model, stepping = int(info["cpu family"]), int(info["model"]), int(info["stepping"])
    vendor = info["vendor_id"]
    arch = "Intel64" if "Intel" in vendor else "AMD64"
    assert cpu.family == family
    assert cpu.revision == (model << 8) | stepping
    assert cpu.identifier == "%s Family %d Model %d Stepping %d, %s" % (
        arch, family, model & 15, stepping, vendor)
    assert cpu.brand.strip() == info["model name"].strip()
    assert cpu.logicalCpuCount == os.cpu_count()
    assert cpu.bitCount == (64 if " lm " in " %s " % info["flags"] else 32)


def test_the_members_are_listed_identifier_before_brand():
    members = [m for m in SYSINFO.cpu.__members__]
    assert members.index("identifier") < members.index("brand")


def test_the_os_is_the_kernel_release():
    release = os.uname().release
    numbers = [int("".join(ch for ch in part if ch.isdigit()) or 0)
               for part in release.split("-")[0].split(".")[:3]]
    numbers += [0] * (3 - len(numbers))
    o = SYSINFO.os
    assert [o.majorVersion, o.minorVersion, o.buildNumber] == numbers
    assert o.patch == ""
    assert o.platform == vell.OsPlatform.LINUX == 2
    assert o.suite == vell.OsSuite.WORKSTATION == 1


@pytest.mark.parametrize("enum, name, value, text", [
    ("OsPlatform", "WINDOWS", 0, "Windows"),
    ("OsPlatform", "OSX", 1, "OSX"),
    ("OsPlatform", "LINUX", 2, "Linux"),
    ("OsSuite", "DESKTOP", 0, "Windows Home editions"),
    ("OsSuite", "WORKSTATION", 1, "Windows Pro editions"),
    ("OsSuite", "SERVER", 2, "Windows server editions"),
])
def test_the_enumerations(enum, name, value, text):
    e = getattr(vell, enum)
    assert getattr(e, name) == value
    assert e.GetNameFromValue(value) == name


def test_bit_counts_and_platform_probes():
    assert SYSINFO.processBitCount == 64
    assert SYSINFO.systemBitCount == (64 if "64" in os.uname().machine else 32)
    assert SYSINFO.isWine is False and SYSINFO.isTransgaming is False
    assert SYSINFO.wineVersion == "" and SYSINFO.wineHostOs == ""


def test_the_machine_id_is_systemds_as_stored():
    try:
        with open("/etc/machine-id") as f:
            expected = f.read().strip()
    except FileNotFoundError:
        expected = ""
    assert SYSINFO.machineUuid == expected


def test_the_start_time_is_procfs_start_plus_boot_time():
    with open("/proc/self/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    expected = 116444736000000000 + boot * 10**7 + start_ticks * 10**7 // os.sysconf("SC_CLK_TCK")
    assert SYSINFO.processStartTime == expected
    assert isinstance(SYSINFO.processStartTime, int)


def test_a_memory_snapshot_matches_procfs():
    before = meminfo()
    m = SYSINFO.GetMemory()
    after = meminfo()
    assert m.totalPhysical == before["MemTotal"]
    low, high = sorted((before["MemAvailable"], after["MemAvailable"]))
    assert low - (64 << 20) <= m.availablePhysical <= high + (64 << 20)
    with open("/proc/self/status") as f:
        status = {k: v for k, v in (line.split(":", 1) for line in f)}
    rss = int(status["VmRSS"].split()[0]) * 1024
    assert abs(m.workingSet - rss) < (32 << 20)
    private = (int(status["RssAnon"].split()[0]) + int(status.get("VmSwap", "0 kB").split()[0])) * 1024
    assert abs(m.pageFile - private) < (32 << 20)


def test_snapshots_are_distinct_objects_that_keep_their_figures():
    a, b = SYSINFO.GetMemory(), SYSINFO.GetMemory()
    assert a is not b and vell.GetID(a) != vell.GetID(b)
    figure = a.workingSet
    blob = bytearray(32 << 20)
    blob[::4096] = b"x" * len(blob[::4096])
    assert a.workingSet == figure
    del blob


@pytest.mark.parametrize("typename, members", [
    ("VellSysInfoMemory", None),
    ("VellSysInfoTaskTimes", ["userTime", "systemTime"]),
])
def test_the_constructible_types(typename, members):
    made = getattr(vell, typename)()
    if members:
        assert [getattr(made, m) for m in members] == [0.0, 0.0]
    else:
        assert made.totalPhysical == meminfo()["MemTotal"]


@pytest.mark.parametrize("name", ["VellSysInfo", "VellSysInfoCpu", "VellSysInfoOs"])
def test_the_description_types_stay_out_of_the_namespace(name):
    assert not hasattr(vell, name)


def test_process_and_thread_times_match_os_times():
    deadline = time.process_time() + 0.05
    while time.process_time() < deadline:
        pass
    before = os.times()
    process = SYSINFO.GetProcessTimes()
    thread = SYSINFO.GetThreadTimes()
    after = os.times()
    assert before.user - 0.02 <= process.userTime <= after.user + 0.02
    assert before.system - 0.02 <= process.systemTime <= after.system + 0.02
    usage = resource.getrusage(resource.RUSAGE_THREAD)
    assert 0 < thread.userTime <= usage.ru_utime + 0.02


@pytest.mark.parametrize("env, method, expected", [
    ({"XDG_CONFIG_HOME": "{tmp}/none"}, "GetUserDocumentsDirectory", "{home}/Documents"),
    ({"XDG_CONFIG_HOME": "{tmp}/cfg"}, "GetUserDocumentsDirectory", "{home}/Papers"),
    ({"XDG_DATA_DIRS": "/a/share/:/b/share"}, "GetSharedApplicationDataDirectory", "/a/share"),
    ({"XDG_DATA_DIRS": ""}, "GetSharedApplicationDataDirectory", "/usr/local/share"),
    ({"XDG_DATA_HOME": "{tmp}/data"}, "GetUserApplicationDataDirectory", "{tmp}/data"),
    ({"XDG_DATA_HOME": ""}, "GetUserApplicationDataDirectory", "{home}/.local/share"),
    ({"XDG_DATA_DIRS": "/a/share:/b/share/"}, "GetSharedFontsDirectory", "/b/share/fonts"),
    ({"XDG_DATA_DIRS": ""}, "GetSharedFontsDirectory", "/usr/share/fonts"),
])
def test_the_folders_follow_xdg_and_are_never_created(tmp_path, monkeypatch, env, method, expected):
    home = str(tmp_path / "home")
    monkeypatch.setenv("HOME", home)
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "user-dirs.dirs").write_text(
        '# comment\nXDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOCUMENTS_DIR="$HOME/Papers"\n')
    for key, value in env.items():
        monkeypatch.setenv(key, value.format(tmp=tmp_path))
    assert getattr(SYSINFO, method)() == expected.format(tmp=tmp_path, home=home)
    assert not os.path.exists(home)
    assert not (tmp_path / "data").exists()


@pytest.mark.parametrize("method, doc", [
    ("GetMemory", "Returns VellSysInfoMemory object with memory status report"),
    ("GetUserDocumentsDirectory", "Documents directory path for the current user"),
    ("GetSharedFontsDirectory", "Font directory shared by all users on this machine"),
    ("GetThreadTimes",
     "Returns VellSysInfoTaskTimes object with timing information on the current thread"),
])
def test_method_docstrings(method, doc):
    assert getattr(SYSINFO, method).__doc__.startswith(doc)


def test_arguments_are_refused():
    with pytest.raises(TypeError, match=r"Function expects 0 arguments"):
        SYSINFO.GetMemory(1)


MEMBER_DOCS = [
    ("VellSysInfo", "processBitCount", 1, "Bit count for current process"),
    ("VellSysInfo", "systemBitCount", 1, "Bit count for OS"),
    ("VellSysInfo", "cpu", 5, "CPU information"),
    ("VellSysInfo", "os", 5, "OS information"),
    ("VellSysInfo", "isTransgaming", 4, "Is the process running under Cider"),
    ("VellSysInfo", "isWine", 4, "Is the process running under Wine"),
    ("VellSysInfo", "wineVersion", 24, "Version number of Wine"),
    ("VellSysInfo", "wineHostOs", 24, "Description of the host OS when running under Wine"),
    ("VellSysInfo", "machineUuid", 23,
     "UUID of the machine as a string. It has different format on different OSes"),
    ("VellSysInfo", "processStartTime", 9,
     "Process start time as windows FILETIME (number of 100-nanosecond intervals since "
     "January 1, 1601).\nOn OSX it is an approximate value"),
    ("VellSysInfoCpu", "family", 1, "CPU family as an integer; pretty useless"),
    ("VellSysInfoCpu", "revision", 1, "CPU revision as an integer; pretty useless"),
    ("VellSysInfoCpu", "logicalCpuCount", 1, "Number of logical CPUs (cores)"),
    ("VellSysInfoCpu", "bitCount", 1, "64 or 32"),
    ("VellSysInfoCpu", "identifier", 23, "CPU identifier string"),
    ("VellSysInfoCpu", "brand", 23, "CPU brand name"),
    ("VellSysInfoOs", "platform", 1, "Generic OS type as a member of vell.OsPlatform"),
    ("VellSysInfoOs", "majorVersion", 1, "OS major version"),
    ("VellSysInfoOs", "minorVersion", 1, "OS minor version"),
    ("VellSysInfoOs", "buildNumber", 1, "OS build number"),
    ("VellSysInfoOs", "patch", 23, "OS patch name"),
    ("VellSysInfoOs", "suite", 1, "OS suite as a member of vell.OsSuite"),
    ("VellSysInfoMemory", "workingSet", 9, "Process working set size in bytes"),
    ("VellSysInfoMemory", "pageFile", 9, "Process page file usage in bytes"),
    ("VellSysInfoMemory", "totalPhysical", 9, "Total physical memory machine has in bytes"),
    ("VellSysInfoMemory", "availablePhysical", 9, "Available physical memory in bytes"),
    ("VellSysInfoTaskTimes", "userTime", 3, "Time spent in user mode in seconds"),
    ("VellSysInfoTaskTimes", "systemTime", 3, "Time spent in system (kernel) mode in seconds"),
]


@pytest.mark.parametrize("cls, member, type_code, doc", MEMBER_DOCS)
def test_member_types_and_documentation(cls, member, type_code, doc):
    entry = vell.GetClassInfo()[cls][2][member]
    assert (entry["type"], entry["description"]) == (type_code, doc)
    assert entry["editflags"] & 3 == 1  # read-only


def test_the_platform_member_carries_its_choices():
    entry = vell.GetClassInfo()["VellSysInfoOs"][2]["platform"]
    assert entry["editflags"] == 0x201
    assert entry["choosers"]
