// The process-wide error log: records with a code, an origin and a description, rendered as
// one text and flushed to the log output. Filled from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "IVellOS.h"
#include "TrackableContainer.h"
#include "ZorExport.h"
#include "ZorMutex.h"

class ZOR_API VellErrorLog {
 public:
  // `muteNext`: the clock record's mute-next-error flag; the next entry clears it and is not
  // recorded.
  explicit VellErrorLog(uint8_t& muteNext);
  VellErrorLog(const VellErrorLog&) = delete;
  VellErrorLog& operator=(const VellErrorLog&) = delete;

  // The codes kVellErrorFlush and kVellErrorClear are commands; the others are recorded.
  [[gnu::format(printf, 4, 0)]] void Log(int32_t code, const Ve::Clsid* origin, const char* format,
                                         va_list args);
  const VellErrorRecord* Get(int32_t index);
  // A tracked copy of the records' text, newest first.
  void GetText(char** text);

 private:
  // With the mutex held.
  std::string Text() const;
  void Flush();
  void Clear();

  uint8_t& m_muteNext;
  ZorMutex m_mutex;
  TrackableStdVector<VellErrorRecord> m_records;
  int64_t m_sequence = 0;
};
