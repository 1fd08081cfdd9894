"""Log back-ends from a script: vell.LogChannel into the file logger against logging's
FileHandler, into the network logger against json.dumps + zlib.compress + sendto, without any
listener against a disabled Logger.info, and into the in-memory capture against logging's
MemoryHandler. The rounds are interleaved; the best of each is kept. The file and network
runs include the stop, which waits until every message is written or sent.

Run by scripts/run-benchmarks.sh with the build's python folder on PYTHONPATH.
"""
import json
import logging
import logging.handlers
import os
import shutil
import socket
import tempfile
import zlib

import vell
from benchverdict import best_times, verdict

MESSAGE = "m" * 80
ROUNDS = 3


def main():
    folder = tempfile.mkdtemp(prefix="vell-bench-log-")
    collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    collector.bind(("127.0.0.1", 0))
    port = collector.getsockname()[1]
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    channel = vell.LogChannel("bench", "py")
    log = channel.Log

    def logger(name, handler, level=logging.INFO):
        result = logging.getLogger(name)
        result.propagate = False
        result.handlers[:] = [handler] if handler else []
        result.setLevel(level)
        return result

    def ours_file(n):
        vell.EnableFileLogging(folder, "file")
        for _ in range(n):
            log(MESSAGE, 1)
        vell.DisableFileLogging()

    def peer_file(n):
        handler = logging.FileHandler(os.path.join(folder, "peer.log"))
        info = logger("bench.file", handler).info
        for _ in range(n):
            info(MESSAGE)
        handler.close()

    def ours_gelf(n):
        vell.EnableNetworkLogging("127.0.0.1", port, "bench", 0)
        for _ in range(n):
            log(MESSAGE, 1)
        vell.DisableNetworkLogging()

    def peer_gelf(n):
        host, pid = socket.gethostname(), os.getpid()
        for i in range(n):
            line = json.dumps({"version": "1.0", "facility": "bench", "_object": "py", "_pid": pid,
                               "host": host, "short_message": MESSAGE, "full_message": MESSAGE,
                               "timestamp": 0, "level": 6, "role": "bench", "logID": i})
            sender.sendto(zlib.compress(line.encode()), ("127.0.0.1", port))

    disabled = logger("bench.disabled", None, logging.WARNING).info

    def ours_idle(n):
        for _ in range(n):
            log(MESSAGE, 1)

    def peer_idle(n):
        for _ in range(n):
            disabled(MESSAGE)

    def ours_capture(n):
        vell.logInMemory.threshold = 0
        vell.logInMemory.Start()
        for _ in range(n):
            log(MESSAGE, 1)
        vell.logInMemory.Stop()

    def peer_capture(n):
        handler = logging.handlers.MemoryHandler(256, flushLevel=logging.CRITICAL + 1)
        info = logger("bench.memory", handler).info
        for _ in range(n):
            info(MESSAGE)
        handler.buffer.clear()

    cases = {
        "file": (200_000, ours_file, peer_file, 0.05, "file logger vs logging.FileHandler"),
        "gelf": (50_000, ours_gelf, peer_gelf, 0.2, "network logger vs json + zlib + sendto"),
        "idle": (1_000_000, ours_idle, peer_idle, 0.5, "LogChannel.Log, no listener, vs disabled info"),
        "capture": (200_000, ours_capture, peer_capture, 0.1, "into the capture vs MemoryHandler"),
    }
    timed = {}
    for key, (n, ours, peer, _, _) in cases.items():
        timed[key + "/ours"] = (lambda ours=ours, n=n: ours(n), n)
        timed[key + "/peer"] = (lambda peer=peer, n=n: peer(n), n)
    try:
        best = best_times(timed, ROUNDS)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        collector.close()
        sender.close()
    for key, (n, _, _, limit, label) in cases.items():
        ours, peer = best[key + "/ours"], best[key + "/peer"]
        ratio = ours / peer
        print(f"  {label:<52} {ours:10.1f} ns / {peer:10.1f} ns = {ratio:5.3f}x  "
              f"(<= {limit}x)  {verdict(ratio <= limit)}")


if __name__ == "__main__":
    main()
