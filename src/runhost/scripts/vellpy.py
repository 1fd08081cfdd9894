"""The host's script package: the engine's tasklet class and the script shutdown."""

import sys

import stackless


class TaskletExt(stackless.tasklet):
    """A tasklet that carries the accounting-context name it was made with."""

    def __init__(self, context, callable=None):
        if callable is None:
            super().__init__()
        else:
            super().__init__(callable)
        self.context = context
        self.runTime = 0.0  # seconds this tasklet has run, kept by the switch accounting


def Shutdown(procs):
    """Calls each exit procedure in order; a failing one is reported and the rest still run."""
    for proc in procs or ():
        try:
            proc()
        except Exception:
            import traceback  # only when there is something to report: start-up stays lean

            print("vellpy.Shutdown: exit procedure %r failed" % (proc,), file=sys.stderr)
            traceback.print_exc()
