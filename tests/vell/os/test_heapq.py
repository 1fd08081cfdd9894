"""vell.heapq against a model of its sifts written here (exact layouts and the very compares
made, ties included, with and without a compare function), against heapq and sorted(), its
argument checks in their order, and compares that change the list."""
import heapq
import random
import sys

import pytest

import vell
import vell.heapq as vh

NAMES = ("heappush", "heappop", "heapify", "heapreplace", "heapsort", "heapcheck")


class Item:
    """Ordered by key alone, so equal keys are ties told apart by serial; compares are logged."""
    log = []

    def __init__(self, key, serial):
        self.key, self.serial = key, serial

    def __le__(self, other):
        Item.log.append((self.serial, other.serial))
        return self.key <= other.key

    def __repr__(self):
        return f"{self.key}#{self.serial}"


def key_le(a, b):
    Item.log.append((a.serial, b.serial))
    return a.key <= b.key


def key_ge(a, b):
    Item.log.append((a.serial, b.serial))
    return a.key >= b.key


class Model:
    """The sifts as a hole that moves: take the element, move parents or children into its
    place, store it where it stops."""

    def __init__(self, cmp):
        self.cmp = cmp

    def precedes(self, a, b):
        return self.cmp(a, b) if self.cmp else a <= b

    def sift_up(self, heap, i):
        element = heap[i]
        while i > 0:
            parent = (i - 1) // 2
            if self.precedes(heap[parent], element):
                break
            heap[i] = heap[parent]
            i = parent
        heap[i] = element

    def sift_down(self, heap, n, i):
        element = heap[i]
        while i < n // 2:
            child = 2 * i + 1
            if child + 1 < n and not self.precedes(heap[child], heap[child + 1]):
                child += 1
            if self.precedes(element, heap[child]):
                break
            heap[i] = heap[child]
            i = child
        heap[i] = element

    def heappush(self, heap, item):
        heap.append(item)
        self.sift_up(heap, len(heap) - 1)

    def heappop(self, heap):
        if not heap:
            raise IndexError("heap is empty")
        heap[0], heap[-1] = heap[-1], heap[0]
        first = heap.pop()
        if heap:
            self.sift_down(heap, len(heap), 0)
        return first

    def heapify(self, heap):
        for i in range(len(heap) // 2 - 1, -1, -1):
            self.sift_down(heap, len(heap), i)

    def heapreplace(self, heap, item):
        if not heap:
            raise IndexError("heap is empty")
        first, heap[0] = heap[0], item
        self.sift_down(heap, len(heap), 0)
        return first

    def heapsort(self, heap):
        for i in range(len(heap) - 1, 0, -1):
            heap[0], heap[i] = heap[i], heap[0]
            self.sift_down(heap, i, 0)

    def heapcheck(self, heap):
        return all(self.precedes(heap[(i - 1) // 2], heap[i]) for i in range(len(heap) - 1, 0, -1))


def run_logged(call):
    Item.log = []
    try:
        result = ("value", call())
    except IndexError as e:
        result = ("raised", str(e))
    return result, Item.log


@pytest.mark.parametrize("cmp", [None, key_le, key_ge])
def test_every_operation_makes_the_models_layout_through_the_same_compares(cmp):
    rng = random.Random(4117)
    extra = (cmp,) if cmp else ()
    model = Model(cmp)
    for _ in range(200):
        serials = iter(range(10**6))
        new_item = lambda: Item(rng.randrange(4), next(serials))
        ours = [new_item() for _ in range(rng.randrange(0, 20))]
        theirs = list(ours)
        for _ in range(30):
            name = rng.choice(NAMES)
            args = (new_item(),) if name in ("heappush", "heapreplace") else ()
            got = run_logged(lambda: getattr(vh, name)(ours, *args, *extra))
            want = run_logged(lambda: getattr(model, name)(theirs, *args))
            assert got == want, name
            assert [i.serial for i in ours] == [i.serial for i in theirs], name


def test_natural_order_of_ints_against_heapq_and_sorted():
    rng = random.Random(1)
    for _ in range(100):
        # Small ints take the native compare, big ones the general one.
        data = [rng.choice([rng.randrange(-50, 50), rng.randrange(-2**70, 2**70)])
                for _ in range(rng.randrange(0, 200))]
        ours, theirs = [], []
        for x in data:
            vh.heappush(ours, x)
            heapq.heappush(theirs, x)
            assert ours == theirs  # ties stop alike: not (parent <= x) is x < parent
            assert vh.heapcheck(ours)
        assert [vh.heappop(ours) for _ in data] == sorted(data)
        assert ours == []
        vh.heapify(data)
        assert vh.heapcheck(data)
        expected = sorted(data, reverse=True)
        vh.heapsort(data)
        assert data == expected


def test_distinct_values_push_to_the_same_layout_as_heapq():
    rng = random.Random(2)
    data = rng.sample(range(-10**6, 10**6), 5000) + [2**80 + i for i in range(50)]
    rng.shuffle(data)
    ours, theirs = [], []
    for x in data:
        vh.heappush(ours, x)
        heapq.heappush(theirs, x)
    assert ours == theirs


def test_a_less_or_equal_cmp_builds_the_natural_orders_heap():
    rng = random.Random(3)
    data = [rng.randrange(10) for _ in range(300)]
    natural, with_cmp = [], []
    for x in data:
        vh.heappush(natural, x)
        vh.heappush(with_cmp, x, lambda a, b: a <= b)
    assert natural == with_cmp


def test_small_heaps_and_sorted_lists():
    for heap in ([], [7], [1, 2, 2, 3, 9], list(range(100))):
        assert vh.heapcheck(heap) is True
    assert vh.heapcheck([2, 1]) is False
    one = [object()]
    item = one[0]
    assert vh.heappop(one) is item and one == []
    heap = [1, 5, 3]
    assert vh.heapreplace(heap, 4) == 1 and heap == [3, 5, 4]


class Plain(list):
    pass


@pytest.mark.parametrize("call, error, text", [
    (lambda: vh.heappush(None, 1), TypeError, "list object expected"),
    (lambda: vh.heappush((), 1, 5), TypeError, "list object expected"),
    (lambda: vh.heappush([], 1, 5), TypeError, "calalble object expected"),
    (lambda: vh.heappop([], None), TypeError, "calalble object expected"),
    (lambda: vh.heappop({}, "x"), TypeError, "list object expected"),
    (lambda: vh.heappop([]), IndexError, "heap is empty"),
    (lambda: vh.heappop(Plain(), min), IndexError, "heap is empty"),
    (lambda: vh.heapreplace([], 1), IndexError, "heap is empty"),
    (lambda: vh.heapify("abc"), TypeError, "list object expected"),
    (lambda: vh.heapsort([1], 3), TypeError, "calalble object expected"),
    (lambda: vh.heapcheck(None, None), TypeError, "list object expected"),
])
def test_checks_come_in_order_with_their_texts(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


def test_argument_counts_are_checked_before_the_heap():
    for name, args in [("heappush", ([],)), ("heappop", ()), ("heapreplace", ([],)),
                       ("heapify", ([], None, None)), ("heappush", ([], 1, None, None))]:
        with pytest.raises(TypeError, match=name):
            getattr(vh, name)(*args)


def test_an_error_in_a_compare_passes_through_and_leaves_the_list_part_way():
    def fails(a, b):
        raise KeyError("compare")

    heap = [1, 2, 3]
    with pytest.raises(KeyError):
        vh.heappush(heap, 0, fails)
    assert heap == [1, 2, 3, 0]
    with pytest.raises(KeyError):
        vh.heappop(heap, fails)
    assert len(heap) == 3 and 1 not in heap
    with pytest.raises(KeyError):
        vh.heapreplace(heap, 9, fails)
    assert heap[0] == 9


class Meddler:
    """Changes the heap it is in when compared."""

    def __init__(self, heap, action):
        self.heap, self.action = heap, action

    def __le__(self, other):
        self.action(self.heap)
        return True


SIZE_CHANGES = [list.clear, lambda h: h.append(Meddler([], len)), lambda h: h.pop()]


@pytest.mark.parametrize("change", SIZE_CHANGES)
@pytest.mark.parametrize("name", NAMES)
def test_a_compare_that_changes_the_lists_size_raises(name, change):
    heap = []
    heap.extend(Meddler(heap, change) for _ in range(9))
    args = (Meddler(heap, change),) if name in ("heappush", "heapreplace") else ()
    with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
        getattr(vh, name)(heap, *args)


@pytest.mark.parametrize("change", SIZE_CHANGES)
def test_a_compare_function_that_changes_the_lists_size_raises(change):
    heap = list(range(9))

    def cmp(a, b):
        change(heap)
        return False

    for name in NAMES:
        heap[:] = range(9)
        args = (5,) if name in ("heappush", "heapreplace") else ()
        with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
            getattr(vh, name)(heap, *args, cmp)


class Clearer:
    """Clears the heap when compared for equality, as a list's compare of its elements does."""

    def __init__(self, heap):
        self.heap = heap

    def __eq__(self, other):
        self.heap.clear()
        return False

    __hash__ = None

    def __le__(self, other):
        return True


@pytest.mark.parametrize("name", NAMES)
def test_compared_items_outlive_a_compare_that_drops_the_lists_references(name):
    # Comparing two lists compares their elements; the first one clears the heap, the only
    # holder of the two lists, while their compare still reads them.
    heap = []
    heap.extend([Clearer(heap)] for _ in range(9))
    args = ([Clearer(heap)],) if name in ("heappush", "heapreplace") else ()
    with pytest.raises(RuntimeError, match="^list changed size during iteration$"):
        getattr(vh, name)(heap, *args)


def test_a_compare_that_replaces_the_compared_items_keeps_them_alive():
    heap = list(range(50))

    def cmp(a, b):
        # The list's references to a and b go; the sift holds its own.
        heap[:] = [object() for _ in heap]
        return a is not b and isinstance(a, int)

    vh.heapify(heap, cmp)
    assert len(heap) == 50


def test_the_module_is_vells_submodule():
    assert vh is vell.heapq is sys.modules["vell.heapq"]
    assert vh.__name__ == "vell.heapq"
    docs = {
        "heappush": "push an element onto heap", "heappop": "pop an element off heap",
        "heapify": "put list inn heap order", "heapreplace": "pop and subsequently push an item",
        "heapsort": "sort a list in heap order (large to small)", "heapcheck": "Test the heap property",
    }
    for name, summary in docs.items():
        doc = getattr(vh, name).__doc__
        assert doc.startswith(summary + "\n:param heap: heap list\n:type heap: list\n"), name
        assert doc.endswith(":param cmp: optional compare function"), name
        assert (":param item: element to push\n:type item: any\n" in doc) == (name in ("heappush", "heapreplace"))
