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

// Builds the verification context (the provider and the two keys); false after logging why.
ZOR_API bool InitVerificationContext();
// Checks the installed files against the signed manifest ("root:/manifest.dat", else
// "bin:/manifest.dat") and fills the list with the manifest's directive lines; false after
// telling the user.
ZOR_API bool VerifyInstalledFiles(std::vector<std::wstring>& directives);
// Creates "vell.crypto", puts it into sys.modules and adds it to parent as "crypto".
ZOR_API bool InitCrypto(PyObject* parent);
