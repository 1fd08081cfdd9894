"""Reading the object of a resident proxy (proxy.object) against reading an attribute of a
__slots__ class holding the same object, in the same run; the best of interleaved rounds.
The proxy read may cost at most twice the slot read."""
import vell
from benchverdict import best_times, verdict

READS = 200_000
ROUNDS = 7
LIMIT = 2.0


class Holder:
    __slots__ = ("object",)

    def __init__(self, value):
        self.object = value


def reads(holder):
    def run():
        for _ in range(READS):
            holder.object
    return run


def main():
    value = vell.MemStream()
    proxy = vell.VellObjectProxy()
    proxy.object = value
    best = best_times({"proxy": (reads(proxy), READS), "slots": (reads(Holder(value)), READS)},
                      ROUNDS)
    ratio = best["proxy"] / best["slots"]
    print(f"proxy.object {best['proxy']:.1f} ns vs __slots__ read {best['slots']:.1f} ns: "
          f"{ratio:.2f}x (limit {LIMIT:.0f}x) {verdict(ratio <= LIMIT)}")


if __name__ == "__main__":
    main()
