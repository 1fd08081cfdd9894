// The library's 16-bit float: sign, 5-bit exponent (bias 15), 10-bit mantissa. Not IEEE half
// precision: exponent 31 is an ordinary exponent, there is no infinity, and the magnitude
// pattern 0x7FFF stands for not-a-number, infinite and too-large values.
#pragma once

#include <cstdint>

#include "ZorExport.h"

ZOR_API float VellFloat16To32(uint16_t value);
ZOR_API uint16_t VellFloat32To16(float value);
