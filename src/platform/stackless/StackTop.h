// Where the running tasklet's slice of the thread's stack ends. greenlet runs every tasklet on
// the thread's own stack and copies slices away and back, so what lies past a tasklet's
// outermost frame belongs to other greenlets: a stack walk must stop there.
#pragma once

#include "Scheduler.h"

namespace stackless {

// Marks the tasklet's outermost frame for as long as it runs (one, in its bootstrap).
class TaskletStackTop {
 public:
  TaskletStackTop(const TaskletObject* tasklet, const void* top);
  ~TaskletStackTop();
  TaskletStackTop(const TaskletStackTop&) = delete;
  TaskletStackTop& operator=(const TaskletStackTop&) = delete;

 private:
  const TaskletObject* m_tasklet;
};

}  // namespace stackless
