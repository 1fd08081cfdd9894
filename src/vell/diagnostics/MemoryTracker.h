// `vell.memoryTracker`: the process's memory as "Vell/Memory/..." statistics each frame, a
// notice line when a headline figure moves far, reports to files and heap questions. Heaps
// are the platform registry's 32-bit ids.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "VellClass.h"

// What Update reads; tests replace them.
struct MemoryTrackerFigures {
  uint64_t (*mallocUsage)();
  bool (*processMemory)(uint64_t& workingSet, uint64_t& pageFileUsage);
  int64_t (*pythonBytes)();  // the Python allocator hooks' live bytes; 0 without hooks
};
ZOR_API MemoryTrackerFigures& MemoryTrackerFiguresInUse();
ZOR_API void MemoryTrackerResetFigures();
// "Vell/Memory/PythonBlockAlloc": what the Python block allocator holds now.
ZOR_API void MemoryTrackerSetPythonBlockBytes(uint64_t bytes);

class ZOR_API MemoryTracker : public IRoot {
  VELL_CLASS(MemoryTracker, IRoot)

 public:
  void Update();
  void UpdateHeapStatistics();
  void SummaryReport(const char* path);
  void DumpModulesAsText(const char* path);
  void SetCustomHeapsToLargestHeaps();
  bool IsKnownHeap(uint32_t heap) const;
  void SetWalkAllHeaps(bool walk) { walkAllHeaps = walk; }

  // The script methods.
  void PySummaryReport(std::string path);
  void PyDumpReportAsText(std::string path);
  void PyDumpReportAsBinary(std::string path);
  void PyDumpModulesAsText(std::string path);
  int64_t GetCount();
  int64_t GetSize();
  void CallstackCaptureEnable(bool enable);
  int64_t GetHeapCount();
  int64_t GetHeapSize(int64_t heap);
  int64_t GetMainProcessHeap();
  int64_t GetVellHeap();
  void PySetCustomHeapsToLargestHeaps();

  int32_t d3dHeap1 = 0;
  int32_t d3dHeap2 = 0;
  int32_t customHeap1 = 0;
  int32_t customHeap2 = 0;
  int32_t customHeap3 = 0;
  int64_t lastWorkingSet = 0;
  int64_t lastPageFileUsage = 0;
  bool walkAllHeaps = false;
  int64_t loggingThreshold = 52428800;
  int64_t lastVellMemory = 0;
  int64_t lastPythonMemory = 0;
};

ZOR_API extern MemoryTracker* VeMemoryTracker;
