// The least form of the platform services: no manifest is checked yet, so the verification
// context is always ready and an installation has no directives.
#include "platform/VellPlatformServices.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool InitVerificationContext() {
  return true;
}

bool VerifyInstalledFiles(std::vector<std::wstring>& directives) {
  directives.clear();
  return true;
}

void GetOsVersionInfo(VellOsVersionInfo* info) {
  utsname name;
  if (uname(&name) != 0) return;
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(name.release, "%u.%u.%u", &major, &minor, &build);
  info->majorVersion = major;
  info->minorVersion = minor;
  info->buildNumber = build;
  std::snprintf(info->servicePack, sizeof info->servicePack, "%s", name.sysname);
}

PyObject* RaiseWin32Error(const char* fileName, int32_t error) {
  errno = error ? error : errno;
  if (fileName) return PyErr_SetFromErrnoWithFilename(PyExc_OSError, fileName);
  return PyErr_SetFromErrno(PyExc_OSError);
}
