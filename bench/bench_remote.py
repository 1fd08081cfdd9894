"""Remote-file benchmarks, each against its peer in the same run: md5_checksum against hashlib
(1 MiB throughput, 64-byte time), a 64 MiB download from a sendfile server against curl and
urllib, 1,000 sequential 1 KB files against urllib, and the network stream against urllib.
The server listens on 127.0.0.1 only and stops with the run; the temporary folder goes too."""
import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import timeit
import urllib.request

import vell
from benchverdict import verdict

ROUNDS = 5


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def setup(self):
        super().setup()
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.join(self.server.folder, os.path.basename(self.path))
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.request.sendfile(f)  # sendfile(2), waiting out a full socket


def best(run, rounds=ROUNDS, after=None):
    """Best seconds of run; after (untimed) follows each round."""
    times = []
    for _ in range(rounds):
        times.append(timeit.timeit(run, number=1))
        if after:
            after()
    return min(times)


def timed(run):
    started = timeit.default_timer()
    run()
    return timeit.default_timer() - started


def interleaved(cases, env, rounds=15):
    """{name: (statement, number)} -> best seconds per statement, rounds interleaved."""
    timers = {name: (timeit.Timer(statement, globals=env), number)
              for name, (statement, number) in cases.items()}
    best = {name: float("inf") for name in cases}
    for _ in range(rounds):
        for name, (timer, number) in timers.items():
            best[name] = min(best[name], timer.timeit(number) / number)
    return best


def line(name, ratio, goal, lower_is_better=True):
    met = ratio <= goal if lower_is_better else ratio >= goal
    sign = "<=" if lower_is_better else ">="
    print(f"  {name:52s} {ratio:6.2f}x  [{sign} {goal}x]  {verdict(met)}")


def main():
    folder = tempfile.mkdtemp()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = folder
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    cache = vell.remoteFileCache
    try:
        big = os.urandom(64 << 20)
        with open(os.path.join(folder, "big"), "wb") as f:
            f.write(big)
        for i in range(1000):
            with open(os.path.join(folder, "s%d" % i), "wb") as f:
                f.write(b"%04d" % i * 256)
        with open(os.path.join(folder, "mid"), "wb") as f:
            f.write(big[:16 << 20])

        print("ratios, best of each, target in brackets:")
        # Interleaved rounds, the best of each: a busy machine slows both alike.
        env = {"ours": vell.md5_checksum, "peer": hashlib.md5, "mib": big[: 1 << 20],
               "small": big[:64]}
        digests = interleaved({
            "ours 1 MiB": ("ours(mib)", 20), "peer 1 MiB": ("peer(mib).hexdigest()", 20),
            "ours 64 B": ("ours(small)", 50000), "peer 64 B": ("peer(small).hexdigest()", 50000),
        }, env)
        line("md5_checksum 1 MiB throughput vs hashlib",
             digests["peer 1 MiB"] / digests["ours 1 MiB"], 0.95, False)
        line("md5_checksum 64 B time vs hashlib", digests["ours 64 B"] / digests["peer 64 B"], 0.5)

        cache.server, cache.prefix = url, "/"
        cache.verifyContentsOnSave = False
        cache.cacheFolder = os.path.join(folder, "cache")
        os.mkdir(cache.cacheFolder)
        cache.AddFileIndex("res:/bench/big,big,,%d\n" % len(big))

        # The caller's time: the copy is stored by the cache's writer thread meanwhile, and is
        # in place (waited for, untimed) before it is removed for the next round's download.
        landed = []

        def remove_big():
            landed.append(timed(cache.WaitForCopies))
            os.remove(os.path.join(cache.cacheFolder, "big"))
        ours = best(lambda: cache.GetStreamFromPath("res:/bench/big"), after=remove_big)
        cache.cacheFolder = "/proc/no-cache"  # the transfer alone: no copy can be stored there
        transfer = best(lambda: cache.GetStreamFromPath("res:/bench/big"))
        cache.cacheFolder = os.path.join(folder, "cache")
        curl = best(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", url + "/big"],
                                           check=True))
        urllib_time = best(lambda: urllib.request.urlopen(url + "/big").read())
        line("64 MiB download, copy stored, vs curl -s -o /dev/null: throughput", curl / ours,
             0.6, False)
        line("64 MiB download, copy stored, vs urllib: throughput", urllib_time / ours, 1.5,
             False)
        print(f"  (the transfer alone, no copy stored: {curl / transfer:.2f}x curl, "
              f"{urllib_time / transfer:.2f}x urllib; the copy landed a further "
              f"{min(landed):.3f} s after the request returned, most of it the flush to disk)")

        cache.AddFileIndex("".join("res:/bench/s%d,s%d,,1024\n" % (i, i) for i in range(1000)))

        def remove_small():
            landed.append(timed(cache.WaitForCopies))
            for i in range(1000):
                os.remove(os.path.join(cache.cacheFolder, "s%d" % i))
        landed.clear()
        ours = best(lambda: [cache.GetStreamFromPath("res:/bench/s%d" % i) for i in range(1000)],
                    3, after=remove_small)
        cache.cacheFolder = "/proc/no-cache"
        transfer = best(lambda: [cache.GetStreamFromPath("res:/bench/s%d" % i)
                                 for i in range(1000)], 3)
        cache.cacheFolder = os.path.join(folder, "cache")
        peer = best(lambda: [urllib.request.urlopen(url + "/s%d" % i).read()
                             for i in range(1000)], 3)
        line("1,000 sequential 1 KB files, copies stored, vs urllib: time", ours / peer, 1.0)
        print(f"  (the transfers alone, no copies stored: {transfer / peer:.2f}x urllib's time; "
              f"the last copy landed a further {min(landed):.3f} s after the last request)")

        # Interleaved rounds, the best of each: a busy machine slows both alike.
        streams = interleaved({
            "ours": ("vell.VellNetworkStream(mid).read()", 1),
            "peer": ("urllib.request.urlopen(mid).read()", 1),
        }, {"vell": vell, "urllib": urllib, "mid": url + "/mid"})
        line("network stream 16 MiB vs urllib: time", streams["ours"] / streams["peer"], 1.2)
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
