// The read that the stream methods and the resource file's own `read` share.
#pragma once

#include <Python.h>

#include <cstdint>

#include "IVellStream.h"

// The next size bytes as bytes (a negative size: all that is left), never more than is left;
// null with a Python error when the stream fails.
PyObject* VellReadFromStream(IZorStream* stream, int64_t size);
