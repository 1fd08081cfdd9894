#include "StackTop.h"

#include <unordered_map>

#include "PyStacklessHost.h"

namespace stackless {

namespace {
// Only the scheduler's thread reads or changes it.
std::unordered_map<const TaskletObject*, const void*>& Tops() {
  static auto* s_tops = new std::unordered_map<const TaskletObject*, const void*>();
  return *s_tops;
}
}  // namespace

TaskletStackTop::TaskletStackTop(const TaskletObject* tasklet, const void* top)
    : m_tasklet(tasklet) {
  Tops()[tasklet] = top;
}

TaskletStackTop::~TaskletStackTop() {
  Tops().erase(m_tasklet);
}

}  // namespace stackless

using stackless::g_scheduler;

const void* PyStackless_GetStackTop(void) {
  // Any thread may ask (stack capture runs everywhere); only the scheduler's has tasklets.
  if (!stackless::SchedulerReady() || PyThread_get_thread_ident() != g_scheduler.threadId) {
    return nullptr;
  }
  const auto found = stackless::Tops().find(g_scheduler.current);
  return found != stackless::Tops().end() ? found->second : nullptr;
}
