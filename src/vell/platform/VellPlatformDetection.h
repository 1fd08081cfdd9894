// Which system the process runs on: the Wine and TransGaming probes (on Linux the process runs
// natively, under neither), the OS version record and the C runtime's allocation hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZorExport.h"

// The extended OS version record, laid out as the system's 156-byte form.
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
  uint8_t reserved = 0;
};
static_assert(sizeof(VellOsVersionInfo) == 156);

// The kernel's release as the version: its three numbers, the NT platform (2), no service
// pack, suite mask 0, product type workstation (1). Fills all of the record.
ZOR_API void GetOsVersionInfo(VellOsVersionInfo* info);

ZOR_API bool IsTransgaming();
using TGNotificationCallback = void (*)(int32_t type, uint32_t value, int32_t extra, void* context);
ZOR_API int32_t TGRegisterForNotifications(TGNotificationCallback callback, void* context);

namespace Wine {
ZOR_API bool IsWine();
// Null outside Wine.
ZOR_API const char* GetWineVersion();
ZOR_API const char* GetWineHostOs();
}  // namespace Wine

// Has the C runtime's allocation-hook signature; lets every allocation proceed.
ZOR_API int32_t VellCrtAllocHook(int32_t allocationType, void* userData, size_t size,
                                 int32_t blockUse, long requestNumber,
                                 const unsigned char* fileName, int32_t line);
