// A plain text trace file for modules that want one of their own, apart from the library's
// log channels: each line is stamped with the day and time, echoed to standard output and
// appended to the file.
#pragma once

#include <memory>

#include "ZorExport.h"

namespace Zor {

class ZOR_API SimpleLog {
 public:
  static constexpr size_t kPathSize = 256;
  static constexpr size_t kLineSize = 2000018;  // stamp, message, newline, terminator

  // At most 255 characters of the path are kept.
  void init(const char* path);
  // One line: "dd hh:mm:ss.mmm> " (the milliseconds from the tick count), the message and a
  // newline unless it ends with one. Written with one append, so lines of several writers to
  // one file stay whole; when the file cannot be opened the line is only printed.
  void out(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  char m_path[kPathSize] = {};
  std::unique_ptr<char[]> m_line;  // made on first use: two megabytes
};

}  // namespace Zor
