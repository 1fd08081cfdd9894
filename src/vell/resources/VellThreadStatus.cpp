// The thread monitor's per-thread status.
#include "IVellResMan.h"

namespace {
thread_local int32_t t_status = VELL_THREAD_IDLE;
}  // namespace

ThreadStatusScope::ThreadStatusScope(int32_t status) : m_previous(t_status) {
  t_status = status;
}

// Restores what the constructor saved on this thread, so nested scopes must end there in reverse
// order.
ThreadStatusScope::~ThreadStatusScope() {
  t_status = m_previous;
}

int32_t VellGetThreadStatus() {
  return t_status;
}
