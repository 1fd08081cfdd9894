"""An independent log server for the shared-memory channel's tests: its own process, which
creates the five shared objects with ctypes and reads records with struct from the layout
tables. Commands come one per line on stdin; each answer is one JSON line on stdout.

  create NAME CAPACITY VERSION   the mapping, mutexes "a"/"b" and events "c"/"d"
  drain                          the pending records, parsed; then the drain handshake
  waitc MS                       whether event "c" was set within MS milliseconds
  entry INDEX OFF MUTED          sets a channel entry's off flag and muted mask
  header                         the header's fields
  channels COUNT                 sets the header's channel count
  hold                           takes mutex "a" and never gives it back (a stalled server)
  close                          unlinks all five objects and ends
"""

import ctypes
import json
import mmap
import os
import struct
import sys
import time

libc = ctypes.CDLL("libc.so.6", use_errno=True)
libc.shm_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint]
libc.shm_unlink.argtypes = [ctypes.c_char_p]
libc.syscall.restype = ctypes.c_long
POINTER, NUMBER = ctypes.c_void_p, ctypes.c_int
for function, arguments in {"pthread_mutex_lock": [POINTER], "pthread_mutex_unlock": [POINTER],
                            "pthread_mutex_consistent": [POINTER],
                            "pthread_mutex_init": [POINTER, POINTER],
                            "pthread_mutexattr_init": [POINTER],
                            "pthread_mutexattr_setpshared": [POINTER, NUMBER],
                            "pthread_mutexattr_setrobust": [POINTER, NUMBER]}.items():
    getattr(libc, function).argtypes = arguments

SYS_FUTEX, FUTEX_WAIT, FUTEX_WAKE, EOWNERDEAD = 202, 0, 1, 130
HEADER, ENTRY, RECORD, RECORDS = 24, 96, 592, 96024


class Timespec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]


class Shared:
    def __init__(self, name, size):
        fd = libc.shm_open(b"/" + name.encode(), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        if fd < 0:
            raise OSError(ctypes.get_errno(), "shm_open " + name)
        os.ftruncate(fd, size)
        self.map = mmap.mmap(fd, size)
        os.close(fd)
        self.address = ctypes.addressof(ctypes.c_char.from_buffer(self.map))


class Server:
    def __init__(self, name, capacity, version):
        self.names = [name] + [letter + name for letter in "abcd"]
        self.capacity = capacity
        self.view = Shared(name, capacity * RECORD + 96031)
        struct.pack_into("<HHiii", self.view.map, 0, 0, version, capacity, 0, 0)
        self.mutexes = [self.make_mutex(n) for n in self.names[1:3]]
        self.c, self.d = Shared(self.names[3], 4), Shared(self.names[4], 4)

    @staticmethod
    def make_mutex(name):
        shared = Shared(name, 64)
        attributes = ctypes.create_string_buffer(16)
        libc.pthread_mutexattr_init(attributes)
        libc.pthread_mutexattr_setpshared(attributes, 1)
        libc.pthread_mutexattr_setrobust(attributes, 1)
        libc.pthread_mutex_init(shared.address, attributes)
        return shared

    def lock(self):
        if libc.pthread_mutex_lock(self.mutexes[0].address) == EOWNERDEAD:
            libc.pthread_mutex_consistent(self.mutexes[0].address)

    def unlock(self):
        libc.pthread_mutex_unlock(self.mutexes[0].address)

    @staticmethod
    def word(event):
        return struct.unpack_from("<I", event.map, 0)[0]

    def set_event(self, event, value):
        struct.pack_into("<I", event.map, 0, value)
        if value:
            libc.syscall(SYS_FUTEX, ctypes.c_void_p(event.address), FUTEX_WAKE, 0x7FFFFFFF, None,
                         None, 0)

    def wait_event(self, event, ms):
        deadline = time.monotonic() + ms / 1000
        while not self.word(event):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            limit = Timespec(int(left), int((left % 1) * 1e9))
            libc.syscall(SYS_FUTEX, ctypes.c_void_p(event.address), FUTEX_WAIT, 0,
                         ctypes.byref(limit), None, 0)
        return True

    def header(self):
        version, capacity, pending, _, registrations, channels = struct.unpack_from(
            "<2xHiiiih", self.view.map, 0)
        return {"version": version, "capacity": capacity, "pending": pending,
                "registrations": registrations, "channels": channels}

    def record(self, slot):
        data = self.view.map[RECORDS + slot * RECORD:RECORDS + (slot + 1) * RECORD]
        channel, sequence, counter, kind, serial = struct.unpack_from("<h2xIqii", data, 0)
        parsed = {"slot": slot, "channel": channel, "sequence": sequence, "counter": counter,
                  "kind": kind, "serial": serial}
        if kind == 1:
            parsed.update(computer=text(data[24:55]), executable=text(data[55:315]),
                          pid=struct.unpack_from("<i", data, 316)[0],
                          module=struct.unpack_from("<I", data, 320)[0],
                          library=text(data[324:584]),
                          attached=struct.unpack_from("<q", data, 584)[0])
        else:
            parsed.update(severity=struct.unpack_from("<I", data, 24)[0], text=text(data[28:283]),
                          pid=struct.unpack_from("<i", data, 284)[0],
                          tail=data[288:].count(0) == 304)
        return parsed

    def entry(self, index):
        data = self.view.map[HEADER + index * ENTRY:HEADER + (index + 1) * ENTRY]
        hashes = struct.unpack_from("<QQ", data, 0)
        return {"facilityHash": hashes[0], "objectHash": hashes[1], "facility": text(data[16:49]),
                "object": text(data[49:82])}

    def drain(self):
        self.lock()
        header = self.header()
        records = [self.record(slot) for slot in range(header["pending"])]
        entries = [self.entry(i) for i in range(header["channels"])]
        struct.pack_into("<i", self.view.map, 8, 0)
        if self.word(self.c):
            self.set_event(self.c, 0)
            self.set_event(self.d, 1)
        self.unlock()
        return {"records": records, "entries": entries, "header": header}

    def set_entry(self, index, off, muted):
        self.lock()
        struct.pack_into("<iI", self.view.map, HEADER + index * ENTRY + 84, off, muted)
        self.unlock()

    def close(self):
        for name in self.names:
            libc.shm_unlink(b"/" + name.encode())


def text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def main():
    server = None
    for line in sys.stdin:
        words = line.split()
        command, args = words[0], words[1:]
        if command == "create":
            try:
                server = Server(args[0], int(args[1]), int(args[2]))
                answer = "ok"
            except OSError as error:
                answer = error.errno
        elif command == "drain":
            answer = server.drain()
        elif command == "waitc":
            answer = server.wait_event(server.c, int(args[0]))
        elif command == "entry":
            server.set_entry(int(args[0]), int(args[1]), int(args[2]))
            answer = "ok"
        elif command == "channels":
            struct.pack_into("<h", server.view.map, 20, int(args[0]))
            answer = "ok"
        elif command == "header":
            answer = server.header()
        elif command == "hold":
            server.lock()
            answer = "ok"
        elif command == "close":
            server.close()
            print(json.dumps("ok"), flush=True)
            return
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
