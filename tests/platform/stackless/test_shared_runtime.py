"""The library is both the module `stackless` and the native library other modules link by
its soname: whichever comes first, both sides must drive one and the same scheduler."""
import os
import subprocess
import sys

import pytest
import stackless

# Runs in a fresh interpreter: the native side finds the library by its soname, as a module
# that links it does, and counts the runnable tasklets the Python side made.
CHILD = """
import ctypes, sysconfig
soname = "stackless" + sysconfig.get_config_var("EXT_SUFFIX")
def native():
    library = ctypes.PyDLL(soname)
    library.PyStackless_Initialize.restype = ctypes.c_int
    library.PyStackless_GetRunCount.restype = ctypes.c_int
    library.PyStackless_GetCurrentId.restype = ctypes.c_int64
    assert library.PyStackless_Initialize() == 0
    return library
if {native_first}:
    library = native()
    import stackless
else:
    import stackless
    library = native()
stackless.tasklet(lambda: None)()
stackless.tasklet(lambda: None)()
print(library.PyStackless_GetRunCount(), library.PyStackless_GetCurrentId(), stackless.getruncount())
stackless.run()
print(library.PyStackless_GetRunCount())
"""


@pytest.mark.parametrize("native_first", [True, False])
def test_module_and_native_library_share_one_scheduler(native_first):
    folder = os.path.dirname(stackless.__file__)
    environment = dict(os.environ, LD_LIBRARY_PATH=folder, PYTHONPATH=folder)
    result = subprocess.run([sys.executable, "-c", CHILD.format(native_first=native_first)],
                            capture_output=True, text=True, timeout=60, env=environment)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["3", "0", "3", "1"]
