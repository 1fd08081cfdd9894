"""Reads the memory tracker's binary dump and prints the per-tag summary it implies.

Written from the dump's published layout, independently of the tracker's code:
  u32 N, u32 M, M x {u32 hash, u32 length, text}, N x {u64 address, u32 size,
  u32 tag hash, u32 module hash, u32 file hash, i32 line, u32 depth, depth x u64}
all little endian. The dump does not say which records were freed, so the caller passes the
addresses that were (as hex) to leave them out, as the tracker's own summary does.

usage: memdump_reader.py DUMP [FREED_ADDRESS ...]
"""
import struct
import sys


def read_dump(data):
    offset = 0

    def take(fmt):
        nonlocal offset
        size = struct.calcsize(fmt)
        if offset + size > len(data):
            raise ValueError("truncated dump at byte %d" % offset)
        values = struct.unpack_from(fmt, data, offset)
        offset += size
        return values

    record_count, name_count = take("<II")
    names = {}
    for _ in range(name_count):
        name_hash, length = take("<II")
        (text,) = take("<%ds" % length)
        names[name_hash] = text.decode("utf-8", "surrogateescape")
    records = []
    for _ in range(record_count):
        address, size, tag, module, file_hash, line, depth = take("<QIIIIiI")
        stack = take("<%dQ" % depth) if depth else ()
        records.append(dict(address=address, size=size, tag=tag, module=module, file=file_hash,
                            line=line, stack=stack))
    if offset != len(data):
        raise ValueError("%d bytes after the last record" % (len(data) - offset))
    return names, records


def summary(names, records, freed):
    totals = {}
    for record in records:
        if record["address"] in freed:
            continue
        entry = totals.setdefault(record["tag"], [0, 0])
        entry[0] += record["size"]
        entry[1] += 1
    lines = ["%-50s %12s %6s" % ("Name", "Size", "Count")]
    for tag, (size, count) in sorted(totals.items(), key=lambda item: (-item[1][0], item[0])):
        lines.append("%-50s %12u %6u" % (names.get(tag, "<Unknown>"), size, count))
    return lines


def main(argv):
    with open(argv[1], "rb") as dump:
        names, records = read_dump(dump.read())
    freed = {int(text, 16) for text in argv[2:]}
    addresses = [record["address"] for record in records]
    if addresses != sorted(addresses):
        raise ValueError("records are not in address order")
    print("records %d names %d max_depth %d" % (len(records), len(names),
                                                max((len(r["stack"]) for r in records), default=0)))
    module_names = {names.get(r["module"]) for r in records}
    print("modules %s" % ",".join(sorted(str(m) for m in module_names)))
    for line in summary(names, records, freed):
        print(line)


if __name__ == "__main__":
    main(sys.argv)
