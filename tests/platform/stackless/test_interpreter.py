"""Which interpreter: without greenlet's C API, importing stackless says what is missing."""
import os
import subprocess
import sys

BUILD_PYTHON = os.path.join(os.environ["VELL_BINARY_DIR"], "python")


def test_import_without_greenlet_names_what_is_missing():
    # -S leaves out site-packages, where Debian's greenlet lives.
    code = f"import sys; sys.path.insert(0, {BUILD_PYTHON!r}); import stackless"
    result = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True,
                            timeout=60, check=False)
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last == ("ImportError: stackless needs greenlet's C API (the capsule greenlet._C_API), "
                    "which this interpreter cannot import: run Debian's /usr/bin/python3 with "
                    "the package python3-greenlet installed")
    assert 'could not import module "greenlet"' in result.stderr  # the cause, kept
