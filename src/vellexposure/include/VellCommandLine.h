// The process command line as wide-string arguments, the program first.
#pragma once

#include <string>
#include <vector>

#include "ZorExport.h"

ZOR_API const std::vector<std::wstring>& VellGetCommandLineArguments();
