// vell.heapq: the element at i precedes its children at 2i + 1 and 2i + 2. a precedes b when
// cmp(a, b) is true, or without cmp when a <= b. Sift down takes the right child only when the
// left one does not precede it, so ties go left.
//
// A compare runs script code that may change the list. Every compare holds the two items it
// was given, and the list's size is checked after it (and after the items are let go): a
// changed size raises RuntimeError rather than reading past the end. Moves are swaps, so the
// list holds each item once whenever script code can see it.
#include "os/VellHeapq.h"

#include <utility>

namespace {

constexpr char kListExpected[] = "list object expected";
constexpr char kCallableExpected[] = "calalble object expected";
constexpr char kHeapEmpty[] = "heap is empty";
constexpr char kListChanged[] = "list changed size during iteration";

// The value of an exact int of at most two digits (60 bits); false for anything else. Exact
// ints run no script code when compared, so these compares need no guards.
[[gnu::always_inline]] inline bool SmallExactInt(PyObject* object, int64_t* value) {
  static_assert(PyLong_SHIFT == 30);
  if (!PyLong_CheckExact(object)) return false;
  const digit* digits = reinterpret_cast<PyLongObject*>(object)->ob_digit;
  switch (Py_SIZE(object)) {
    case 0:
      *value = 0;
      return true;
    case 1:
      *value = digits[0];
      return true;
    case -1:
      *value = -static_cast<int64_t>(digits[0]);
      return true;
    case 2:
      *value = digits[0] | static_cast<int64_t>(digits[1]) << PyLong_SHIFT;
      return true;
    case -2:
      *value = -(digits[0] | static_cast<int64_t>(digits[1]) << PyLong_SHIFT);
      return true;
    default:
      return false;
  }
}

// One operation's view of its heap: the order and the list's size every step expects.
class HeapOrder {
 public:
  HeapOrder(PyObject* heap, PyObject* cmp) : m_heap(heap), m_cmp(cmp), m_size(Py_SIZE(heap)) {}

  Py_ssize_t Size() const { return m_size; }
  PyObject* At(Py_ssize_t i) const { return PyList_GET_ITEM(m_heap, i); }
  void Swap(Py_ssize_t a, Py_ssize_t b) {
    PyObject** items = reinterpret_cast<PyListObject*>(m_heap)->ob_item;
    std::swap(items[a], items[b]);
  }
  // After the operation itself changed the size (push, pop).
  void Resized() { m_size = Py_SIZE(m_heap); }

  // 1 when the item at a precedes the one at b, 0 when not, -1 with an error set.
  [[gnu::always_inline]] int Precedes(Py_ssize_t a, Py_ssize_t b) {
    PyObject* first = At(a);
    PyObject* second = At(b);
    int64_t x, y;
    if (!m_cmp && SmallExactInt(first, &x) && SmallExactInt(second, &y)) [[likely]]
      return x <= y;
    return PrecedesCallingPython(first, second);
  }

  // Sift up from pos; false with an error set.
  bool SiftUp(Py_ssize_t pos) {
    while (pos > 0) {
      const Py_ssize_t parent = (pos - 1) / 2;
      const int precedes = Precedes(parent, pos);
      if (precedes < 0) return false;
      if (precedes) break;
      Swap(parent, pos);
      pos = parent;
    }
    return true;
  }

  // Sift down from pos over the first `limit` items.
  bool SiftDown(Py_ssize_t limit, Py_ssize_t pos) {
    while (pos < limit / 2) {
      Py_ssize_t child = 2 * pos + 1;
      if (child + 1 < limit) {
        const int leftFirst = Precedes(child, child + 1);
        if (leftFirst < 0) return false;
        if (!leftFirst) ++child;
      }
      const int precedes = Precedes(pos, child);
      if (precedes < 0) return false;
      if (precedes) break;
      Swap(pos, child);
      pos = child;
    }
    return true;
  }

 private:
  // Script code may run here: both items are held across it, and the size checked after.
  [[gnu::noinline]] int PrecedesCallingPython(PyObject* first, PyObject* second) {
    Py_INCREF(first);
    Py_INCREF(second);
    int result;
    if (m_cmp) {
      PyObject* args[] = {first, second};
      PyObject* answer = PyObject_Vectorcall(m_cmp, args, 2, nullptr);
      result = answer ? PyObject_IsTrue(answer) : -1;
      Py_XDECREF(answer);
    } else {
      result = PyObject_RichCompareBool(first, second, Py_LE);
    }
    Py_DECREF(first);
    Py_DECREF(second);
    if (result >= 0 && Py_SIZE(m_heap) != m_size) {
      PyErr_SetString(PyExc_RuntimeError, kListChanged);
      return -1;
    }
    return result;
  }

  PyObject* m_heap;
  PyObject* m_cmp;
  Py_ssize_t m_size;
};

// The arguments of every function, passed without a tuple: the heap, the item where there is
// one, an optional cmp; the count is checked first, then the heap, then cmp.
bool ParseArguments(PyObject* const* args, Py_ssize_t count, const char* name, bool withItem,
                    PyObject** heap, PyObject** item, PyObject** cmp) {
  const Py_ssize_t least = withItem ? 2 : 1;
  if (count < least || count > least + 1) {
    PyErr_Format(PyExc_TypeError, "%s expected at %s %zd argument%s, got %zd", name,
                 count < least ? "least" : "most", count < least ? least : least + 1,
                 count < least && least == 1 ? "" : "s", count);
    return false;
  }
  *heap = args[0];
  if (withItem) *item = args[1];
  *cmp = count > least ? args[least] : nullptr;
  if (!PyList_Check(*heap)) {
    PyErr_SetString(PyExc_TypeError, kListExpected);
    return false;
  }
  if (*cmp && !PyCallable_Check(*cmp)) {
    PyErr_SetString(PyExc_TypeError, kCallableExpected);
    return false;
  }
  return true;
}

PyObject* HeapPush(PyObject*, PyObject* const* args, Py_ssize_t count) {
  PyObject *heap, *item, *cmp;
  if (!ParseArguments(args, count, "heappush", true, &heap, &item, &cmp)) return nullptr;
  if (PyList_Append(heap, item) < 0) return nullptr;
  HeapOrder order(heap, cmp);
  if (!order.SiftUp(order.Size() - 1)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* HeapPop(PyObject*, PyObject* const* args, Py_ssize_t count) {
  PyObject *heap, *cmp;
  if (!ParseArguments(args, count, "heappop", false, &heap, nullptr, &cmp)) return nullptr;
  HeapOrder order(heap, cmp);
  const Py_ssize_t n = order.Size();
  if (n == 0) {
    PyErr_SetString(PyExc_IndexError, kHeapEmpty);
    return nullptr;
  }
  // The first item goes last and leaves the list; the former last then sifts down from the top.
  order.Swap(0, n - 1);
  PyObject* first = Py_NewRef(order.At(n - 1));
  if (PyList_SetSlice(heap, n - 1, n, nullptr) < 0) {
    Py_DECREF(first);
    return nullptr;
  }
  order.Resized();
  if (!order.SiftDown(n - 1, 0)) {
    Py_DECREF(first);
    return nullptr;
  }
  return first;
}

PyObject* Heapify(PyObject*, PyObject* const* args, Py_ssize_t count) {
  PyObject *heap, *cmp;
  if (!ParseArguments(args, count, "heapify", false, &heap, nullptr, &cmp)) return nullptr;
  HeapOrder order(heap, cmp);
  for (Py_ssize_t i = order.Size() / 2 - 1; i >= 0; --i) {
    if (!order.SiftDown(order.Size(), i)) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* HeapReplace(PyObject*, PyObject* const* args, Py_ssize_t count) {
  PyObject *heap, *item, *cmp;
  if (!ParseArguments(args, count, "heapreplace", true, &heap, &item, &cmp)) return nullptr;
  HeapOrder order(heap, cmp);
  if (order.Size() == 0) {
    PyErr_SetString(PyExc_IndexError, kHeapEmpty);
    return nullptr;
  }
  // The list's reference to the first item becomes the result's.
  PyObject** items = reinterpret_cast<PyListObject*>(heap)->ob_item;
  PyObject* first = items[0];
  items[0] = Py_NewRef(item);
  if (!order.SiftDown(order.Size(), 0)) {
    Py_DECREF(first);
    return nullptr;
  }
  return first;
}

PyObject* HeapSort(PyObject*, PyObject* const* args, Py_ssize_t count) {
  PyObject *heap, *cmp;
  if (!ParseArguments(args, count, "heapsort", false, &heap, nullptr, &cmp)) return nullptr;
  HeapOrder order(heap, cmp);
  for (Py_ssize_t i = order.Size() - 1; i >= 1; --i) {
    order.Swap(0, i);
    if (!order.SiftDown(i, 0)) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* HeapCheck(PyObject*, PyObject* const* args, Py_ssize_t count) {
  PyObject *heap, *cmp;
  if (!ParseArguments(args, count, "heapcheck", false, &heap, nullptr, &cmp)) return nullptr;
  HeapOrder order(heap, cmp);
  for (Py_ssize_t i = order.Size() - 1; i >= 1; --i) {
    const int precedes = order.Precedes((i - 1) / 2, i);
    if (precedes < 0) return nullptr;
    if (!precedes) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

// A function taking its arguments as an array, in the method table's type.
PyCFunction FastCall(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

#define VELL_HEAP_DOC(summary, item)                          \
  summary "\n:param heap: heap list\n:type heap: list\n" item \
          ":param cmp: optional compare function"
#define VELL_HEAP_ITEM_DOC ":param item: element to push\n:type item: any\n"

PyMethodDef s_methods[] = {
    {"heappush", FastCall(HeapPush), METH_FASTCALL,
     VELL_HEAP_DOC("push an element onto heap", VELL_HEAP_ITEM_DOC)},
    {"heappop", FastCall(HeapPop), METH_FASTCALL, VELL_HEAP_DOC("pop an element off heap", "")},
    {"heapify", FastCall(Heapify), METH_FASTCALL, VELL_HEAP_DOC("put list inn heap order", "")},
    {"heapreplace", FastCall(HeapReplace), METH_FASTCALL,
     VELL_HEAP_DOC("pop and subsequently push an item", VELL_HEAP_ITEM_DOC)},
    {"heapsort", FastCall(HeapSort), METH_FASTCALL,
     VELL_HEAP_DOC("sort a list in heap order (large to small)", "")},
    {"heapcheck", FastCall(HeapCheck), METH_FASTCALL, VELL_HEAP_DOC("Test the heap property", "")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_moduleDef = {
    PyModuleDef_HEAD_INIT, "vell.heapq", nullptr, -1, s_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

bool VellCreateHeapqModule(PyObject* vell) {
  // PyModule_Create stamps the module with API version 1013.
  static_assert(PYTHON_API_VERSION == 1013);
  PyObject* module = PyModule_Create(&s_moduleDef);
  if (!module) return false;
  // Not a package: an import of "vell.heapq" finds the submodule here.
  const bool added = PyDict_SetItemString(PyImport_GetModuleDict(), "vell.heapq", module) == 0 &&
                     PyModule_AddObjectRef(vell, "heapq", module) == 0;
  Py_DECREF(module);
  return added;
}
