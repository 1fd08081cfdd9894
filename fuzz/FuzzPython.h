// Fuzz targets written in Python: the interpreter starts on the first input, the driver
// module is imported from this folder and each input goes to its one_input(data).
#pragma once

#include <cstddef>
#include <cstdint>

// Runs one input through module.one_input(bytes). The driver catches what bad input may
// legitimately raise; anything that escapes it is a finding and ends the process.
int VellFuzzPython(const char* module, const uint8_t* data, size_t size);
