"""Container benchmark: vell.List and vell.Dict against Python's list and dict in the same run
(iteration, indexing, appending, key look-up), a graph clone against copy.deepcopy of the same
graph of Python lists, and the class search against an explicit-stack Python walk.

Run by scripts/run-benchmarks.sh with the benchmark build's python folder on PYTHONPATH. The
rounds are interleaved and the best of each is kept, so a busy machine slows every contender
alike. Each line prints ours / peer and ok or MISSED against its target.
"""
import copy
import sys
import timeit

import vell
import vell_testfixtures as fx

ROUNDS = 7


def best_times(cases):
    """{name: (callable, operations per call)} -> best ns per operation of each."""
    best = {name: float("inf") for name in cases}
    for _ in range(ROUNDS):
        for name, (run, operations) in cases.items():
            best[name] = min(best[name], timeit.timeit(run, number=1) / operations * 1e9)
    return best


def sequence_cases():
    n = 100_000
    item = vell.List()
    ours, peer = vell.List(), []
    for _ in range(n):
        ours.append(item)
        peer.append(item)

    def iterate(seq):
        def run():
            for _ in seq:
                pass
        return run

    def index(seq):
        def run():
            for i in range(n):
                seq[i]
        return run

    def append(make):
        def run():
            seq = make()
            add = seq.append
            for _ in range(n):
                add(item)
        return run

    keys = ["key%d" % i for i in range(1000)]
    ours_dict, peer_dict = vell.Dict(), {}
    for k in keys:
        ours_dict[k] = item
        peer_dict[k] = item

    def lookup(d):
        def run():
            for _ in range(100):
                for k in keys:
                    d[k]
        return run

    return {
        "for x in vell.List": (iterate(ours), n), "for x in list": (iterate(peer), n),
        "vell.List[i]": (index(ours), n), "list[i]": (index(peer), n),
        "vell.List.append(o)": (append(vell.List), n), "list.append(o)": (append(list), n),
        "vell.Dict[k]": (lookup(ours_dict), 100_000), "dict[k]": (lookup(peer_dict), 100_000),
    }


def clone_cases():
    # 10,000 lists, each with three references into a shared pool of 1,000.
    pool_ours = [vell.List() for _ in range(1000)]
    pool_peer = [[] for _ in range(1000)]
    root_ours, root_peer = vell.List(), []
    for i in range(10_000):
        lst, plain = vell.List(), []
        for j in (i, i * 7, i * 13):
            lst.append(pool_ours[j % 1000])
            plain.append(pool_peer[j % 1000])
        root_ours.append(lst)
        root_peer.append(plain)
    return {
        "CloneTo of 10,000 lists": (lambda: root_ours.CloneTo(), 10_000),
        "copy.deepcopy of them": (lambda: copy.deepcopy(root_peer), 10_000),
    }


class Node:
    __slots__ = ("children",)

    def __init__(self):
        self.children = []


class Leaf(Node):
    __slots__ = ()


def find_cases():
    # 1,000 lists of 100 objects each: 99 lists and one leaf, so 1 % of 100,000 objects match.
    root_ours, root_peer = vell.List(), Node()
    for _ in range(1000):
        group, plain = vell.List(), Node()
        for _ in range(99):
            group.append(vell.List())
            plain.children.append(Node())
        group.append(fx.VellTestLeaf())
        plain.children.append(Leaf())
        root_ours.append(group)
        root_peer.children.append(plain)
    objects = 1 + 1000 * 101

    def walk():
        found, stack, visited = [], [root_peer], set()
        while stack:
            node = stack.pop()
            if id(node) in visited:
                continue
            visited.add(id(node))
            if isinstance(node, Leaf):
                found.append(node)
            stack.extend(node.children)
        return found

    assert len(root_ours.Find("vell_testfixtures.VellTestLeaf")) == len(walk()) == 1000
    return {
        "Find (1 % of 100,000 match)": (lambda: root_ours.Find("vell_testfixtures.VellTestLeaf"),
                                        objects),
        "Python walk with visited set": (walk, objects),
    }


def main():
    t = {}
    for cases in (sequence_cases(), clone_cases(), find_cases()):
        t.update(best_times(cases))
    for name, ns in t.items():
        print(f"{name:32s} {ns:9.1f} ns per element")
    print("\nratios ours / peer (best of each), target in brackets:")
    missed = 0
    for ours, peer, target in [
        ("for x in vell.List", "for x in list", 1.8),
        ("vell.List[i]", "list[i]", 1.5),
        ("vell.List.append(o)", "list.append(o)", 2.5),
        ("vell.Dict[k]", "dict[k]", 2.0),
        ("CloneTo of 10,000 lists", "copy.deepcopy of them", 0.15),
        ("Find (1 % of 100,000 match)", "Python walk with visited set", 0.2),
    ]:
        ratio = t[ours] / t[peer]
        verdict = "ok" if ratio <= target else "MISSED"
        missed += verdict == "MISSED"
        print(f"  {ours:28s} vs {peer:30s} {ratio:5.2f}x  [<= {target}x] {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
