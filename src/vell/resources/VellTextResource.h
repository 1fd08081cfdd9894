// The resource of plain text files ("txt"): the file's bytes, exactly as stored, as `text`.
#pragma once

#include <string>

#include "VellAsyncRes.h"

class VellTextResource : public VellAsyncRes, public ICacheable {
  VELL_CLASS(VellTextResource, VellAsyncRes)

 public:
  bool IsMemoryUsageKnown() override { return !IsLoading(); }
  uint32_t GetMemoryUsage() override { return static_cast<uint32_t>(text.size()); }

  std::string text;

 protected:
  LoadingResult DoLoad() override;
  // Main thread: the bytes read by the worker become `text` here, so scripts reading it never
  // race a reload.
  bool DoPrepare() override;

 private:
  std::string m_read;
};
