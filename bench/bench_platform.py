"""Platform-information benchmarks, each against its peer in the same run; prints the ratios.

Run with PYTHONPATH pointing at the build's python folder and bench/ (scripts/run-benchmarks.sh
does)."""
import os
import resource
import socket
import time
import timeit

import vell
from benchverdict import verdict

REPEATS = 7
CALLS = 2000
CONNECTIONS = 200
TCP_CALLS = 50


def best_pair(ours, peer, number):
    """Best times of both, measured alternately so that load on the machine hits both alike."""
    ours_times, peer_times = [], []
    for _ in range(REPEATS):
        ours_times.append(timeit.timeit(ours, number=number))
        peer_times.append(timeit.timeit(peer, number=number))
    return min(ours_times) / number, min(peer_times) / number


def compare(title, ours, peer, number, limit):
    ours_time, peer_time = best_pair(ours, peer, number)
    ratio = ours_time / peer_time
    print(f"{title}: ours {ours_time * 1e6:.2f} us, peer {peer_time * 1e6:.2f} us, "
          f"ratio {ratio:.2f} (target <= {limit}x)  {verdict(ratio <= limit)}")


def python_memory():
    """What GetMemory reports, read and parsed in Python."""
    figures = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "VmSwap"):
                figures[key] = int(value.split()[0]) * 1024
    with open("/proc/meminfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("MemTotal", "MemAvailable"):
                figures[key] = int(value.split()[0]) * 1024
    return figures


def python_tcp_table():
    """Own IPv4 connections: the descriptor scan for socket inodes, then /proc/net/tcp."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    rows = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] != "0A" and int(fields[9]) in inodes:
                local, remote = fields[1].split(":"), fields[2].split(":")
                rows.append({"localAddr": socket.inet_ntoa(bytes.fromhex(local[0])[::-1]),
                             "localPort": int(local[1], 16),
                             "remoteAddr": socket.inet_ntoa(bytes.fromhex(remote[0])[::-1]),
                             "remotePort": int(remote[1], 16)})
    return rows


def main():
    compare("vell.sysinfo.GetMemory() vs procfs status and meminfo read in Python",
            vell.sysinfo.GetMemory, python_memory, CALLS, 0.2)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(CONNECTIONS)
    sockets = []
    for _ in range(CONNECTIONS // 2):
        sockets.append(socket.create_connection(listener.getsockname(), timeout=30))
        sockets.append(listener.accept()[0])
    assert len(vell.win32.GetProcessTcpEStats()) == CONNECTIONS == len(python_tcp_table())
    compare(f"GetProcessTcpEStats() over {CONNECTIONS} own connections vs /proc/net/tcp and "
            "the descriptor scan in Python", vell.win32.GetProcessTcpEStats, python_tcp_table,
            TCP_CALLS, 0.2)
    for s in sockets + [listener]:
        s.close()

    compare("GetSystemTimeAsFileTime() vs time.time_ns()", vell.win32.GetSystemTimeAsFileTime,
            time.time_ns, CALLS * 50, 1.5)
    compare("GetProcessMemoryInfo() vs resource.getrusage",
            vell.win32.GetProcessMemoryInfo,
            lambda: resource.getrusage(resource.RUSAGE_SELF), CALLS, 2.0)


if __name__ == "__main__":
    main()
