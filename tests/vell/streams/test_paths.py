"""vell.paths over a temporary tree: search paths, resolution, listings, opening, the argument
conversions and errors, hostile paths and whole-file reads in tasklets."""
import os

import pytest
import stackless

import vell
from conftest import dispatch_io_completions, run_in_tasklet

P = vell.paths


def make(tree, files):
    for name, data in files.items():
        path = tree / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


@pytest.fixture
def two_roots(tree):
    """res over two directories: first/ and second/."""
    make(tree, {"first/only1.txt": b"1", "first/both.txt": b"first",
                "second/both.txt": b"second", "second/only2.txt": b"2",
                "second/ui/Logo.PNG": b"png", "second/ui/Icons/a": b"",
                "first/ui/extra": b""})
    P.SetSearchPath("res", f"{tree}/first;{tree}/second")
    return tree


def test_search_paths_are_stored_with_forward_slashes_and_removed_by_an_empty_value(tree):
    P.SetSearchPath("k1", "C:\\a;C:\\b")
    assert P.GetSearchPath("k1") == "C:/a;C:/b"
    P.SetSearchPath("k1", "")
    assert "k1" not in P.GetAllSearchPaths()


def test_get_search_path_of_an_unset_key_adds_it_empty():
    assert P.GetSearchPath("fresh") == ""
    assert P.GetAllSearchPaths()["fresh"] == ""
    assert "fresh" not in P.GetExpandedSearchPaths()
    P.SetSearchPath("other", "/x")
    assert P.GetExpandedSearchPaths()["fresh"] == [""]


def test_keys_are_case_sensitive_stored_and_insensitive_in_resolution(two_roots):
    P.SetSearchPath("res", "")
    P.SetSearchPath("Res", f"{two_roots}/first")
    assert P.GetSearchPath("res") == ""
    assert P.ResolvePath("RES:/only1.txt") == f"{two_roots}/first/only1.txt"
    P.SetSearchPath("res", f"{two_roots}/second")
    assert P.ResolvePath("Res:/both.txt") == f"{two_roots}/second/both.txt"
    assert {"Res", "res"} <= set(P.GetAllSearchPaths())


def test_resolution_takes_the_first_directory_that_has_the_file(two_roots):
    assert P.ResolvePath("res:/both.txt") == f"{two_roots}/first/both.txt"
    assert P.ResolvePath("res:/only2.txt") == f"{two_roots}/second/only2.txt"
    assert P.ResolvePath("res:\\only2.txt") == f"{two_roots}/second/only2.txt"
    assert P.ResolvePath("res:/missing.txt") == P.ResolvePathForWriting("res:/missing.txt")
    assert P.ResolvePathForWriting("res:/ui/logo.png") == f"{two_roots}/first/ui/logo.png"


def test_directories_resolve_with_a_trailing_slash_only_through_a_prefix(two_roots):
    assert P.ResolvePath("res:/ui") == f"{two_roots}/first/ui/"
    assert P.ResolvePath(f"{two_roots}/first/ui") == f"{two_roots}/first/ui"
    assert P.isdir("res:/ui") and not P.isdir("res:/both.txt")
    assert not P.isdir(f"{two_roots}/first/ui")
    assert P.exists(f"{two_roots}/first/ui") and P.exists("res:/ui")


def test_a_name_differing_in_case_is_found_segment_by_segment(two_roots):
    assert P.ResolvePath("res:/UI/logo.png") == f"{two_roots}/second/ui/Logo.PNG"
    assert P.exists("res:/ui/ICONS/A") is True
    assert P.exists("res:/ui/icons/b") is False
    assert P.open("res:/ui/LOGO.png").Read() == b"png"
    # A second spelling of the same name: the byte-wise first wins.
    make(two_roots, {"second/ui/LOGO.png": b"second spelling"})
    assert P.ResolvePath("res:/ui/logo.png") == f"{two_roots}/second/ui/LOGO.png"


def test_listdir_is_the_sorted_union_lower_cased(two_roots):
    assert P.listdir("res:/ui") == ["extra", "icons", "logo.png"]
    assert P.listdir("res:/nothing") == []
    assert P.listdir(str(two_roots)) == []


def test_resolve_path_to_root_compares_without_case_and_without_a_segment_end(tree):
    P.SetSearchPath("res", f"{tree}/App/res")
    assert P.ResolvePathToRoot("res", f"{tree}/App/RES/ui/logo.png") == "res:/ui/logo.png"
    assert P.ResolvePathToRoot(b"res", f"{tree}/App/resources/a") == "res:/ources/a"
    assert P.ResolvePathToRoot("nokey", f"{tree}/App/res/a") == ""
    assert P.ResolvePathToRoot("res", "/elsewhere/a") == ""


def test_open_modes_w_and_a_name_operating_system_files(tree, monkeypatch):
    monkeypatch.chdir(tree)
    (tree / "log").write_bytes(b"old contents")
    appended = P.open("log", "a")
    assert appended.Read() == b""  # positioned at the old end
    appended.Write(b"+more")
    del appended
    assert (tree / "log").read_bytes() == b"old contents+more"
    created = P.open("log", "w")
    created.Write(b"new")
    del created
    assert (tree / "log").read_bytes() == b"new"
    P.open("plain", "w")
    assert (tree / "plain").exists()
    assert P.open("log", "").Read() == b"new"  # any other mode reads through the file systems
    with pytest.raises(RuntimeError, match="^Couldn't open file$"):
        P.open("missing", "x")
    P.SetSearchPath("res", str(tree))
    assert P.open("res:/log", "r").Read() == b"new"
    with pytest.raises(RuntimeError, match="^Couldn't create file$"):
        P.open(str(tree / "no" / "such" / "dir"), "w")


ARGUMENT_ERRORS = [
    (lambda: P.open(), TypeError, "Function expects 2 arguments."),
    (lambda: P.open("a", "r", 1), TypeError, "Function expects 1 arguments (1 optional)."),
    (lambda: P.exists(), TypeError, "Function expects 1 arguments."),
    (lambda: P.isdir("a", "b"), TypeError, "Function expects 1 arguments (0 optional)."),
    (lambda: P.SetSearchPath(1, "x"), TypeError,
     "Could not match argument 0 to expected type: string."),
    (lambda: P.GetSearchPath(None), TypeError,
     "Could not match argument 0 to expected type: string."),
    (lambda: P.ResolvePath(3), TypeError, "Could not match argument 0 to expected type: wstring."),
    (lambda: P.SetSearchPath("k", 3), TypeError,
     "Could not match argument 1 to expected type: wstring."),
    (lambda: P.exists("res:/a\0b"), ValueError, "embedded null character in path"),
    (lambda: P.open("res:/a\0b"), ValueError, "embedded null character in path"),
    (lambda: P.UnregisterFileSystem("Remote"), IndexError, "File system not found"),
    (lambda: P.UnregisterFileSystem("local"), IndexError, "File system not found"),
    (lambda: P.RegisterFileSystemAfterLocal("Nope"), RuntimeError,
     "Couldn't create class VellResFileSystemNope"),
    (lambda: P.RegisterFileSystemBeforeLocal("Nope"), RuntimeError,
     "Couldn't create class VellResFileSystemNope"),
    (lambda: P.GetFileContentsWithYield("res:/missing/file"), RuntimeError, "Couldn't open file"),
]


@pytest.mark.parametrize("call,error,text", ARGUMENT_ERRORS)
def test_argument_and_result_errors(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


def test_keys_take_str_or_bytes():
    P.SetSearchPath(b"bkey", "/x")
    assert P.GetSearchPath("bkey") == "/x"
    assert P.GetSearchPath(b"bkey") == "/x"


def test_initial_working_directory_is_read_only_and_stable():
    first = P.initialWorkingDirectory
    assert first == P.initialWorkingDirectory and first.startswith("/")
    with pytest.raises(AttributeError):
        P.initialWorkingDirectory = "/elsewhere"


def test_only_local_is_registered_and_the_count_of_methods():
    assert P.IsFileSystemRegistered("Local")
    assert not P.IsFileSystemRegistered("Remote")
    names = ["InitializeStdAppPaths", "SetSearchPath", "GetSearchPath", "ClearSearchPaths",
             "ResolvePath", "ResolvePathForWriting", "ResolvePathToRoot", "GetAllSearchPaths",
             "GetExpandedSearchPaths", "listdir", "isdir", "exists", "open",
             "GetFileContentsWithYield", "FileExistsLocally", "RegisterFileSystemBeforeLocal",
             "RegisterFileSystemAfterLocal", "UnregisterFileSystem", "IsFileSystemRegistered"]
    for name in names:
        assert callable(getattr(P, name)), name
    assert P.exists.__doc__ == ("Returns True if the given path exists as a file, otherwise "
                                "False.\n:param filename: res path")


def test_clear_then_initialize_restores_the_standard_keys_only():
    P.SetSearchPath("mine", "/x")
    P.ClearSearchPaths()
    assert P.GetAllSearchPaths() == {} and P.GetExpandedSearchPaths() == {}
    P.InitializeStdAppPaths()
    keys = set(P.GetAllSearchPaths())
    assert keys == {"app", "bin", "cache", "lib", "macro", "res", "root", "script", "settings"}


def test_the_local_file_system_type_has_its_own_tables():
    local = vell.VellResFileSystemLocal()
    assert local.GetAllSearchPaths() == {} and local.initialWorkingDirectory == ""
    local.SetSearchPath("res", "/nowhere")
    assert local.ResolvePath("res:/x") == ""  # no fallback, unlike vell.paths
    assert "/nowhere" not in P.GetSearchPath("res")


@pytest.fixture
def jailed(tree):
    """res points at tree/res; a secret sits next to it."""
    make(tree, {"res/inside.txt": b"in", "secret.txt": b"secret", "ressecret/x": b"x"})
    P.SetSearchPath("res", f"{tree}/res")
    return tree


HOSTILE = ["res:/../secret.txt", "res:\\a\\..\\..\\secret.txt", "res:/./../secret.txt",
           "res:..\\secret.txt", "res:secret/x"]


@pytest.mark.parametrize("path", HOSTILE)
def test_paths_leaving_their_search_path_match_nothing(jailed, path, monkeypatch):
    monkeypatch.chdir(jailed / "res")  # the fallback would find ../secret.txt from here
    assert P.exists(path) is False
    assert P.ResolvePathForWriting(path) == ""
    assert P.ResolvePath(path) == ""
    with pytest.raises(RuntimeError, match="^Couldn't open file$"):
        P.open(path)
    resfile = vell.ResFile()
    assert resfile.Create(path) == 0
    with pytest.raises(RuntimeError, match="^Couldn't open file$"):
        P.GetFileContentsWithYield(path)
    assert (jailed / "secret.txt").read_bytes() == b"secret"


def test_an_absolute_rest_stays_inside(jailed):
    make(jailed, {"res/etc/x": b"kept inside"})
    assert P.ResolvePath("res://etc/x") == f"{jailed}/res/etc/x"
    assert P.open("res://etc/x").Read() == b"kept inside"


def test_overlong_paths_are_not_found(jailed):
    assert P.exists("res:/" + "a" * 5000) is False
    assert P.exists("res:/" + "/".join(["b" * 250] * 30)) is False


def test_links_inside_a_search_path_are_followed(jailed):
    os.symlink(jailed / "res" / "inside.txt", jailed / "res" / "link.txt")
    assert P.open("res:/link.txt").Read() == b"in"


def test_get_file_contents_reads_whole_files_inline_and_in_tasklets(jailed):
    make(jailed, {"res/empty": b""})
    stream = P.GetFileContentsWithYield("res:/inside.txt")
    assert (stream.pos, stream.Read()) == (0, b"in")
    with pytest.raises(RuntimeError, match="^Couldn't read data$"):
        P.GetFileContentsWithYield("res:/empty")
    outcome = run_in_tasklet(lambda: P.GetFileContentsWithYield("res:/inside.txt").Read())
    assert outcome == {"value": b"in"}
    outcome = run_in_tasklet(P.GetFileContentsWithYield, "res:/empty")
    assert str(outcome["error"]) == "Couldn't read data"


def test_a_tasklet_under_a_block_trap_reads_inline(jailed):
    def body():
        stackless.getcurrent().block_trap = True
        try:
            return P.GetFileContentsWithYield("res:/inside.txt").Read()
        finally:
            stackless.getcurrent().block_trap = False
    assert run_in_tasklet(body) == {"value": b"in"}


def test_a_tasklet_killed_while_it_waits_gets_tasklet_killed(jailed):
    make(jailed, {"res/big": b"z" * (8 << 20)})
    outcome = {}

    def body():
        try:
            P.GetFileContentsWithYield("res:/big")
            outcome["value"] = "finished"
        except RuntimeError as error:
            outcome["error"] = str(error)

    for _ in range(20):
        outcome.clear()
        waiter = stackless.tasklet(body)()
        stackless.schedule()  # it starts, queues its read and waits on its channel
        waiter.kill()
        stackless.run()
        vell.os.Pump()  # a background call yields one more frame, interrupted or not
        assert outcome in ({"error": "Tasklet killed"}, {"value": "finished"})
        if outcome == {"error": "Tasklet killed"}:
            break
    assert outcome == {"error": "Tasklet killed"}
    dispatch_io_completions()  # a completion that lost its waiter is dropped


def test_file_exists_locally_without_a_remote_cache_asks_the_local_file_system(jailed):
    assert P.FileExistsLocally("res:/inside.txt") is True
    assert P.FileExistsLocally("res:/missing") is False
