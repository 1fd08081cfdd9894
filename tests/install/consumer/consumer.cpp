// Uses each installed library once: a tracked allocation and a log line (zorcore), a class
// identifier (vellexposure), the tasklet runtime's tick count (stackless).
#include <PyStacklessHost.h>

#include <cstdio>

#include "VellIdentifiers.h"
#include "ZORMemory.h"
#include "ZorLog.h"

int main() {
  void* block = ZORMallocWithTracking(100, "Consumer/block", __FILE__, __LINE__);
  const Ve::Clsid id("consumer", "Thing");
  ZOR::RegisterLogListener(LogToDebugger, 0, true, 1);
  ZOR::LogFunc(ZOR::LOGTYPE_NOTICE, 0, "consumer: class id %s, tick %lld", id.GetName(),
               static_cast<long long>(PySys_GetTickCount()));
  ZOR::UnregisterLogListener(LogToDebugger);
  ZORFreeWithTracking(block);
  return block != nullptr && id.GetName() != nullptr ? 0 : 1;
}
