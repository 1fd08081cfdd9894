// The Python methods that the paths object and the local file system share: search paths,
// resolution and tests. Each class provides the Py* operations; this describes them once, with
// the docstrings of the class as data.
#pragma once

#include <Python.h>

#include <set>
#include <string>
#include <vector>

#include "PlatformFile.h"
#include "VellClass.h"
#include "python/VellPyCall.h"
#include "streams/VellPathArgument.h"
#include "streams/VellSearchPaths.h"

// Gives any class with matching Py* members the same Python surface for search paths.
// VellDescribeSearchPathMethods binds each Python name to a member of T at compile time, so a
// class that lacks one of them fails to build. Three docstrings come from the caller's table,
// because their wording differs between the two classes; the others are shared. The two templates
// before it turn C++ values into Python objects and return null when that fails.
struct VellSearchPathDocs {
  // Both tables below fill these fields by position, and all are const char*, so swapping two
  // still compiles but attaches the wrong help.
  const char* setSearchPath;
  const char* getSearchPath;
  const char* resolvePathToRoot;
};

inline constexpr VellSearchPathDocs kVellPathsSearchPathDocs = {
    "Sets a search path for resolving file paths to the underlying file system\n:param key: "
    "\n:param value: ",
    "Gets a search path for resolving file paths to the underlying file system\n:param key: "
    "\n:returns: Value associated with key",
    "Resolves a file system path back to a Vell path with the given root\n:param root: \n:param "
    "path: \n:returns: A Vell path based on the given root if a match was found. Otherwise an "
    "empty string.",
};

// The value described here is the list SplitElements cuts up: "lib;;stdlib" gives "lib" and
// "stdlib", since a run of ';' counts as one separator.
inline constexpr VellSearchPathDocs kVellLocalSearchPathDocs = {
    "Sets a search path for resolving file paths to the underlying file system\n:param key: path "
    "prefix\n:param value: semicolumn separated list of paths or prefixes",
    "Gets a search path for resolving file paths to the underlying file system\n:param key: path "
    "prefix\n:returns: Value associated with key",
    "Resolves a file system path back to a Vell path with the given root\n:param root: path "
    "prefix\n:param path: physical file path\n:returns: A Vell path based on the given root if "
    "a match was found. Otherwise an empty string.",
};

// A search-path table as a dictionary: {key: value} of the stored one, {key: [directory, ...]}
// of the expanded one.
template <class Table>
PyObject* VellSearchPathsToPython(const Table& table) {
  // Not tested at once: the loop tests it for each entry, and for an empty table a null goes back
  // as it is, with Python's error set.
  PyObject* dict = PyDict_New();
  for (const auto& [key, value] : table) {
    // With root "/vell", app "root:/" and res "app:res", the stored res wraps as one string, while
    // its expanded list holds "/vell/res".
    PyObject* item = dict ? VellWrapReturnValueImpl(nullptr, value) : nullptr;
    if (!item || PyDict_SetItemString(dict, key.c_str(), item) < 0) {
      // Either may be null here, depending on which step failed, hence the X forms. Dropping the
      // dictionary also releases the entries already added.
      Py_XDECREF(item);
      Py_XDECREF(dict);
      return nullptr;
    }
    // PyDict_SetItemString took its own reference, so ours must go or every value would leak.
    Py_DECREF(item);
  }
  return dict;
}

template <class T>
PyObject* VellGetInitialWorkingDirectory(PyObject* self) {
  auto* object = VellSelf<T>(self);
  // A null from VellSelf goes back as null, which Python reads as a raised exception.
  return object ? VellWrapReturnValueImpl(nullptr, object->PyInitialWorkingDirectory()) : nullptr;
}

template <class T>
void VellDescribeSearchPathMethods(Ve::ClassBuilder<T>& c, const VellSearchPathDocs& docs) {
  // The member pointer is a template argument, so each method gets its own plain function and
  // needs no stored state.
  c.Method("InitializeStdAppPaths", &VellTypedMethod<&T::PyInitializeStdAppPaths>,
           "Ensures that standard app paths exist, with sensible defaults.");
  c.Method("SetSearchPath", &VellTypedMethod<&T::PySetSearchPath>, docs.setSearchPath);
  c.Method("GetSearchPath", &VellTypedMethod<&T::PyGetSearchPath>, docs.getSearchPath);
  c.Method("ClearSearchPaths", &VellTypedMethod<&T::PyClearSearchPaths>,
           "Clears all search paths for resolving file paths to the underlying file system");
  c.Method("ResolvePath", &VellTypedMethod<&T::PyResolvePath>,
           "Resolves a path to an underlying file path using registered search paths\n:param "
           "path: res path:returns: Path usable for the underlying file system that corresponds "
           "to the given path.");
  c.Method("ResolvePathForWriting", &VellTypedMethod<&T::PyResolvePathForWriting>,
           "Resolves a path to an underlying file path using registered search paths.\nThe "
           "difference between this function and ResolvePath is that this one\nreturns the first "
           "possible path, rather than testing for the existence\nof a file.\n:param  path: res "
           "path\n:returns: Path usable for the underlying file system that corresponds to the "
           "given path.");
  c.Method("ResolvePathToRoot", &VellTypedMethod<&T::PyResolvePathToRoot>, docs.resolvePathToRoot);
  c.Method("GetAllSearchPaths", &VellTypedMethod<&T::PyGetAllSearchPaths>,
           "Returns all search paths in a dictionary");
  c.Method("GetExpandedSearchPaths", &VellTypedMethod<&T::PyGetExpandedSearchPaths>,
           "Returns all search paths, fully expanded, as a dictionary.");
  c.Method("listdir", &VellTypedMethod<&T::PyListDir>,
           "Returns a list containing the names of the entries in the directory given.\n:param "
           "path: directory res path");
  c.Method("isdir", &VellTypedMethod<&T::PyIsDir>,
           "Returns True if the given path is a directory, otherwise False.\n:param path: res "
           "path");
  c.Method("exists", &VellTypedMethod<&T::PyExists>,
           "Returns True if the given path exists as a file, otherwise False.\n:param filename: "
           "res path");
  // The null stands where a setter would go; together with EditRead it leaves the property
  // read-only.
  c.Property("initialWorkingDirectory", Ve::VarStdWString, &VellGetInitialWorkingDirectory<T>,
             nullptr, Ve::EditRead,
             "The initial working directory, as it was when the module was initialized.");
}

// Names in ascending order of their UTF-16 code units, as listings are returned.
std::vector<std::wstring> VellSortedNames(const std::set<std::wstring>& names);
