"""Database row benchmarks against their peers in the same run: building a row from a
5-tuple against namedtuple._make, column reads by attribute and by name against a namedtuple
and a dict, marshalling 100,000 rows against pickle protocol 5 of the same tuples, and the
row filters against Python comprehensions. Rounds are interleaved and the best of each kept."""
import collections
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchverdict import best_times, verdict  # noqa: E402

import vell  # noqa: E402
from vell import db  # noqa: E402

COLUMNS = (("a", db.DBTYPE_I4), ("b", db.DBTYPE_I4), ("c", db.DBTYPE_I8), ("d", db.DBTYPE_R8),
           ("e", db.DBTYPE_STR))
Point = collections.namedtuple("Point", [name for name, _ in COLUMNS])
REPEAT = 200_000


def report(label, t, ours, peer, goal, at_most=True):
    """goal: the most (at_most) or the least ours / peer, as a ratio of times."""
    ratio = t[ours] / t[peer]
    met = ratio <= goal if at_most else ratio <= 1 / goal
    bound = f"<= {goal:.2f}x" if at_most else f">= {goal:.0f}x faster"
    print(f"  {label:44s} {t[ours]:9.1f} ns / {t[peer]:9.1f} ns = {ratio:5.2f}x  [{bound}]  "
          f"{verdict(met)}")


def main():
    d = db.RowDescriptor(COLUMNS)
    values = (1, 2, 3, 4.5, "five")
    row, point, mapping = db.Row(d, values), Point._make(values), dict(zip(Point._fields, values))
    loop = range(REPEAT)
    make, row_type = Point._make, db.Row

    rows = [db.Row(d, (i, i % 7, i * 3, i * 0.5, "n%d" % (i % 100))) for i in range(100_000)]
    tuples = [tuple(r[:5]) for r in rows]
    stream = vell.marshal.Save(rows)
    assert vell.marshal.Load(stream) == rows

    million = {db.Row(d, (i % 1000, i % 7, i, 0.0, None)) for i in range(1_000_000)}
    filter_rows = vell.pyos.XUtil_Filter
    index_rows = vell.pyos.XUtil_Index
    row_list = list(million)[:200_000]
    expected = filter_rows(million, [0, 1], [5, 5], set())
    assert expected == {r for r in million if r.a == 5 and r.b == 5}

    cases = {
        "Row(d, tuple)": (lambda: [row_type(d, values) for _ in loop], REPEAT),
        "namedtuple._make": (lambda: [make(values) for _ in loop], REPEAT),
        "row.a": (lambda: [row.a for _ in loop], REPEAT),
        "namedtuple.a": (lambda: [point.a for _ in loop], REPEAT),
        "row['a']": (lambda: [row["a"] for _ in loop], REPEAT),
        "dict['a']": (lambda: [mapping["a"] for _ in loop], REPEAT),
        "marshal Save+Load 100k rows": (lambda: vell.marshal.Load(vell.marshal.Save(rows)), 1),
        "pickle(5) dumps+loads 100k tuples": (lambda: pickle.loads(pickle.dumps(tuples, 5)), 1),
        "XUtil_Filter 1M rows, 2 conditions": (lambda: filter_rows(million, [0, 1], [5, 5], set()), 1),
        "set comprehension, 1M rows": (lambda: {r for r in million if r.a == 5 and r.b == 5}, 1),
        "XUtil_Index 200k rows": (lambda: index_rows(row_list, "c", {}), 1),
        "dict comprehension, 200k rows": (lambda: {r.c: r for r in row_list}, 1),
    }
    t = best_times(cases, rounds=5)
    print("ratios (ours / peer, best of each), target in brackets:")
    report("row from a 5-tuple vs namedtuple._make", t, "Row(d, tuple)", "namedtuple._make", 1.0)
    report("r.a vs namedtuple attribute", t, "row.a", "namedtuple.a", 1.5)
    report('r["a"] vs dict lookup', t, "row['a']", "dict['a']", 1.5)
    report("marshal 100k rows vs pickle 5 of tuples", t, "marshal Save+Load 100k rows",
           "pickle(5) dumps+loads 100k tuples", 2, at_most=False)
    report("XUtil_Filter vs set comprehension", t, "XUtil_Filter 1M rows, 2 conditions",
           "set comprehension, 1M rows", 10, at_most=False)
    report("XUtil_Index vs dict comprehension", t, "XUtil_Index 200k rows",
           "dict comprehension, 200k rows", 5, at_most=False)


if __name__ == "__main__":
    main()
