"""YAML object file benchmark: the black benchmark's graph (a root whose myVector holds 100,000
VellTestHelperAttributes with myString one of 1,000 texts, myInt, myFloat, myDouble) as text,
read with YamlReader.CreateObjectFromString against yaml.load with CSafeLoader, and written with
YamlWriter.WriteObjectToString against yaml.dump of the same data as dicts with CSafeDumper;
and the dictionary reader against a Python loop setting the same attributes (timed as a pair
of its own after the YAML cases); libyaml's own event loop over the text is timed too, as the
YAML reader's floor.

Run by scripts/run-benchmarks.sh with the benchmark build's python folder on PYTHONPATH. The
rounds are interleaved and the best of each is kept. Each line prints ours / peer and ok or
MISSED against its target.
"""
import yaml
import yaml._yaml

import vell
from benchverdict import best_times, verdict

from bench_black import N, graph

ROUNDS = 3
TYPE = "VellTestHelperAttributes"


def as_dicts():
    return {"type": TYPE, "myVector": [
        {"type": TYPE, "myString": f"text {i % 1000}", "myInt": i, "myFloat": i * 0.5,
         "myDouble": i * 0.25} for i in range(N)]}


def by_python_loop(desc):
    root = vell.VellTestHelperAttributes()
    items = root.myVector
    for d in desc["myVector"]:
        item = vell.VellTestHelperAttributes()
        item.myString = d["myString"]
        item.myInt = d["myInt"]
        item.myFloat = d["myFloat"]
        item.myDouble = d["myDouble"]
        items.append(item)
    return root


def main():
    root = graph()
    writer = vell.YamlWriter()
    reader = vell.YamlReader()
    text = writer.WriteObjectToString(root)
    data = as_dicts()
    back = reader.CreateObjectFromString(text)
    assert len(back.myVector) == N and back.myVector[N - 1].myString == "text 999"
    print(f"document: {len(text) / 1e6:.1f} MB")
    desc = as_dicts()
    dict_reader = vell.DictReader()
    assert len(dict_reader.CreateObject(desc).myVector) == N
    cases = {
        "YamlReader create": (lambda: reader.CreateObjectFromString(text), N),
        "yaml.load CSafeLoader": (lambda: yaml.load(text, Loader=yaml.CSafeLoader), N),
        # libyaml's own event loop over the same text, building nothing: what every reader of
        # the document pays before it makes anything.
        "libyaml event loop": (lambda: yaml._yaml.CParser(text).raw_parse(), N),
        "YamlWriter write": (lambda: writer.WriteObjectToString(root), N),
        "yaml.dump CSafeDumper": (lambda: yaml.dump(data, Dumper=yaml.CSafeDumper), N),
    }
    best = best_times(cases, ROUNDS)
    # A pair of its own: whichever case runs first after the YAML cases faults in again the
    # pages those released, so in one round with them the pair's first case would pay for it.
    best.update(best_times({
        "DictReader create": (lambda: dict_reader.CreateObject(desc), N),
        "Python attribute loop": (lambda: by_python_loop(desc), N),
    }, ROUNDS))
    for name, ns in best.items():
        print(f"{name:24s} {ns:9.1f} ns per object")
    print(f"\nlibyaml event loop alone vs yaml.load CSafeLoader "
          f"{best['libyaml event loop'] / best['yaml.load CSafeLoader']:5.3f}x (the reader's floor)")
    print("\nratios ours / peer (best of each), target in brackets:")
    for ours, other, target in (("YamlReader create", "yaml.load CSafeLoader", 1 / 15),
                                ("YamlWriter write", "yaml.dump CSafeDumper", 1 / 10),
                                ("DictReader create", "Python attribute loop", 0.8)):
        ratio = best[ours] / best[other]
        print(f"  {ours:18s} vs {other:22s} {ratio:5.3f}x  [<= {target:.3f}x]  "
              f"{verdict(ratio <= target)}")


if __name__ == "__main__":
    main()
