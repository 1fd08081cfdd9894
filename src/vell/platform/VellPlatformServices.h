// The platform services the start-up calls: the verification context, the installed-file
// check, the OS version record and raising a system error in Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZorExport.h"

struct VellOsVersionInfo {
  uint32_t size = 156;
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  char servicePack[128] = {};
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  uint16_t suiteMask = 0;
  uint8_t productType = 0;
};

ZOR_API bool InitVerificationContext();
// The installation's directive lines; an installation without a signed manifest has none.
ZOR_API bool VerifyInstalledFiles(std::vector<std::wstring>& directives);
// The kernel's release numbers and name.
ZOR_API void GetOsVersionInfo(VellOsVersionInfo* info);
// Sets the OSError subclass for errno (0: the current errno); returns 0.
ZOR_API PyObject* RaiseWin32Error(const char* fileName, int32_t error);
