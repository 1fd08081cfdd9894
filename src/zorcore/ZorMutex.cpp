#include "ZorMutex.h"

#include "PlatformThread.h"

namespace Zor {

bool CriticalSection::SpinToEnter() {
  for (uint32_t i = 0; i < m_spinCount; ++i) {
    if (m_lock.try_lock()) {
      return true;
    }
    PlatformSpinPause();
  }
  return false;
}

}  // namespace Zor

ZorMutex::ZorMutex(const char* owner, const char* member, uint32_t spinCount)
    : m_section(spinCount), m_owner(owner), m_member(member) {
  ZorRegisterMutex(this, owner, member);
}

ZorMutex::~ZorMutex() {
  // The registry must not keep the address (and possibly dead name texts) of a gone mutex.
  ZorUnregisterMutex(this);
}

void ZorMutex::LockReported(const std::source_location& where) {
  const auto line = static_cast<int32_t>(where.line());
  ZorTelemetryLockTry(this, where.file_name(), line);
  m_section.Enter();
  ZorTelemetryLockAcquired(this, where.file_name(), line);
}
