"""The host's default start script: found only when no script folder was given."""

import sys

USAGE = """usage: runhost lib=DIR[;DIR] [arguments]
       runhost /py script [args] | /py -c code [args] | /py -m module [args]

DIR holds the application's autoexec.py; its run() starts the application,
and the host then pumps frames until the application quits."""


def run():
    print(USAGE, file=sys.stderr)
    sys.exit(2)
