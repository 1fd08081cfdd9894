// The platform services the start-up calls: the verification context, the installed-file
// check, the OS version record and raising a system error in Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZorExport.h"
#include "platform/VellPlatformDetection.h"
#include "platform/VellWin32.h"

ZOR_API bool InitVerificationContext();
// The installation's directive lines; an installation without a signed manifest has none.
ZOR_API bool VerifyInstalledFiles(std::vector<std::wstring>& directives);
