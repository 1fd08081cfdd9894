"""Status of the host's Python side for diagnostics."""

import sys
import traceback


_channel = "vell/Python Logs"


def LogMainThreadStack():
    """Writes the main thread's current Python stack to the log output (stderr)."""
    import threading

    frame = sys._current_frames().get(threading.main_thread().ident)
    lines = traceback.format_stack(frame) if frame else ["(no Python frame)\n"]
    print("%s: main thread stack:\n%s" % (_channel, "".join(lines)), file=sys.stderr, end="")
