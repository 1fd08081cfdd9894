// The in-memory log capture: the latest messages in a ring of fixed entries, read newest
// first, with a hook that lets a script save them when the process terminates.
#pragma once

#include <Python.h>

#include <cstdint>

#include "TrackableContainer.h"
#include "VellClass.h"
#include "ZorLog.h"
#include "ZorMutex.h"

class VellLogInMemory : public IRoot {
  VELL_CLASS(VellLogInMemory, IRoot)
 public:
  struct Entry {
    int32_t type;
    int64_t time;  // 100 ns units, the OS object's wall clock
    char facility[32];
    char object[32];
    char text[6400];
  };

  static VellLogInMemory& GetInstance();

  void Start();
  void Stop();
  void Clear();
  // False (nothing changed) for a capacity below 1.
  bool SetCapacity(int32_t value);
  void SetThreshold(int32_t value);
  void OnLogMessage(ZorLogChannel_t& channel, ZOR::LogType type, const char* text);
  PyObject* GetEntriesImpl();
  void SaveOnQuit();

  int32_t capacity = 256;
  int32_t threshold = 1;
  bool isActive = false;
  bool saveOnQuit = false;
  PyObject* saveLogCallback = nullptr;

 private:
  ZorMutex s_mutex{"VellLogInMemory", "s_mutex"};
  TrackableStdVector<Entry> s_entries{NamedStdAllocator<Entry>("VellLogInMemory/s_entries")};
  int32_t m_writePosition = 0;
  int32_t m_count = 0;
  int32_t m_ringSize = 0;  // the entries' size, fixed by the last Clear
};
