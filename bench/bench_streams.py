"""Stream and path benchmarks from Python, each against its peer in the same run: 64-byte
MemStream writes and reads against io.BytesIO, whole-file reads against open().read(), the
inline GetFileContentsWithYield, and vell.paths.exists against os.path.exists on the physical
path. Rounds are interleaved and the best of each kept, so a busy machine slows all alike."""
import io
import os
import sys
import tempfile
import timeit

import vell

ROUNDS = 9
CHUNK = b"x" * 64


def best_times(cases):
    timers = {name: (timeit.Timer(stmt, setup, globals=env), number)
              for name, (stmt, setup, env, number) in cases.items()}
    best = {name: float("inf") for name in cases}
    for _ in range(ROUNDS):
        for name, (timer, number) in timers.items():
            best[name] = min(best[name], timer.timeit(number) / number * 1e9)
    return best


def main():
    with tempfile.TemporaryDirectory() as folder:
        sizes = {"4 KiB": 4 << 10, "1 MiB": 1 << 20, "64 MiB": 64 << 20}
        for label, size in sizes.items():
            with open(os.path.join(folder, label.replace(" ", "")), "wb") as f:
                f.write(b"x" * size)
        vell.paths.SetSearchPath("res", folder)
        env = {"vell": vell, "io": io, "os": os, "CHUNK": CHUNK, "fs": vell.VellFileStream(),
               "folder": folder, "paths": vell.paths}
        rewind = "m = vell.MemStream()\nb = io.BytesIO()"
        cases = {
            # 100,000 writes grow a stream to 6.4 MB; at 19 MB its doubling reaches 32 MiB, past
            # glibc's largest mmap threshold, and every fresh stream pays the page faults.
            "MemStream.Write 64 B": ("m.Write(CHUNK)", rewind, env, 100_000),
            "BytesIO.write 64 B": ("b.write(CHUNK)", rewind, env, 100_000),
            "MemStream.Read 64 B": ("m.Read(64)", rewind + "\nm.Write(CHUNK * 400000)\nm.Seek(0)",
                                    env, 200_000),
            "BytesIO.read 64 B": ("b.read(64)", rewind + "\nb.write(CHUNK * 400000)\nb.seek(0)",
                                  env, 200_000),
            "exists res:/1MiB": ("paths.exists('res:/1MiB')", "", env, 50_000),
            "os.path.exists": ("os.path.exists(p)", "p = os.path.join(folder, '1MiB')", env,
                               50_000),
            # The call hands back a memory stream holding the file; .Read() copies it into bytes.
            "GetFileContentsWithYield 1 MiB": (
                "paths.GetFileContentsWithYield('res:/1MiB')", "", env, 300),
            "GetFileContentsWithYield+Read 1 MiB": (
                "paths.GetFileContentsWithYield('res:/1MiB').Read()", "", env, 300),
        }
        for label in sizes:
            name = label.replace(" ", "")
            number = 20 if label == "64 MiB" else (20_000 if label == "4 KiB" else 300)
            setup = f"p = os.path.join(folder, '{name}')"
            cases[f"ReadEntireFile {label}"] = ("fs.ReadEntireFile(p)", setup, env, number)
            cases[f"open().read() {label}"] = (
                "with open(p, 'rb') as f: f.read()", setup, env, number)
        t = best_times(cases)
    for name, ns in t.items():
        print(f"{name:36s} {ns:14.1f} ns")
    print("\nratios (ours / peer, best of each), target in brackets:")
    goals = [("MemStream.Write 64 B", "BytesIO.write 64 B", 1.2),
             ("MemStream.Read 64 B", "BytesIO.read 64 B", 1.2),
             ("ReadEntireFile 4 KiB", "open().read() 4 KiB", 1.2),
             ("ReadEntireFile 1 MiB", "open().read() 1 MiB", 1.0),
             ("ReadEntireFile 64 MiB", "open().read() 64 MiB", 1.0),
             ("GetFileContentsWithYield 1 MiB", "open().read() 1 MiB", 1.2),
             ("GetFileContentsWithYield+Read 1 MiB", "open().read() 1 MiB", None),
             ("exists res:/1MiB", "os.path.exists", 1.5)]
    for ours, peer, target in goals:
        ratio = t[ours] / t[peer]
        if target is None:
            print(f"  {ours:36s} vs {peer:22s} {ratio:5.2f}x  [reported]")
            continue
        verdict = "ok" if ratio <= target else "MISSED"
        print(f"  {ours:36s} vs {peer:22s} {ratio:5.2f}x  [<= {target}x]  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
