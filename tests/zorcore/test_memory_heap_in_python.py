"""In a plain interpreter that imports vell, the C library stays the process's malloc: Python's
and greenlet's memory never lands in the engine heap, and mimalloc's exports stay private."""
import ctypes
import os
import re

import greenlet
import pytest
import vell  # noqa: F401  (its first allocation opens the engine heap)

MIMALLOC = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"


def build_uses_mimalloc():
    cache = open(os.path.join(os.environ["VELL_BINARY_DIR"], "CMakeCache.txt")).read()
    on = lambda name: re.search(rf"^{name}:BOOL=(ON|TRUE|1)$", cache, re.M) is not None
    return on("VELL_MIMALLOC") and not on("VELL_SANITIZE")


def mimalloc_mapped():
    with open("/proc/self/maps") as maps:
        return any("libmimalloc" in line for line in maps)


def test_mimalloc_is_loaded_exactly_when_the_build_uses_it():
    assert mimalloc_mapped() == build_uses_mimalloc()


def test_mimalloc_exports_are_not_in_the_process_scope():
    process = ctypes.CDLL(None)
    for name in ("mi_malloc", "mi_free", "mi_usable_size"):
        with pytest.raises(AttributeError):
            getattr(process, name)


@pytest.mark.skipif(not mimalloc_mapped(), reason="the engine heap is the C library's")
def test_python_and_greenlet_memory_is_not_the_engine_heaps():
    # Only opens what is already there: the same library vell opened privately.
    mimalloc = ctypes.CDLL(MIMALLOC, mode=os.RTLD_NOLOAD | os.RTLD_LOCAL)
    in_mimalloc = mimalloc.mi_is_in_heap_region
    in_mimalloc.argtypes = [ctypes.c_void_p]
    in_mimalloc.restype = ctypes.c_bool
    mi_malloc, mi_free = mimalloc.mi_malloc, mimalloc.mi_free
    mi_malloc.argtypes, mi_malloc.restype = [ctypes.c_size_t], ctypes.c_void_p
    mi_free.argtypes = [ctypes.c_void_p]
    own = mi_malloc(64)
    assert in_mimalloc(own)  # the probe can tell
    mi_free(own)
    process_malloc = ctypes.CDLL(None).malloc
    process_malloc.argtypes = [ctypes.c_size_t]
    process_malloc.restype = ctypes.c_void_p
    free = ctypes.CDLL(None).free
    free.argtypes = [ctypes.c_void_p]
    block = process_malloc(64)
    try:
        assert not in_mimalloc(block)
    finally:
        free(block)
    large = bytes(1 << 20)  # from the C library's malloc through Python's allocator
    small = [object() for _ in range(100)]
    green = greenlet.greenlet(lambda: None)
    for thing in (large, green, *small):
        assert not in_mimalloc(id(thing))
