// The streams that replace `sys.stdout`, `sys.stderr` and the four log streams: text goes to
// the events sink (stdout, stderr) and to the log (stderr and the log ports).
#pragma once

#include <cstdint>

#include "IPythonEvents.h"
#include "VellClass.h"

class ZOR_API PythonEvents : public IRoot {
  VELL_CLASS(PythonEvents, IRoot)

 public:
  // The text of one write, as the stream's port routes it.
  void Write(const char* text);

  int32_t port = 0;
  int32_t softspace = 0;
};

// The ports: 0 stdout, 1 stderr, 2 loginfo, 3 logwarn, 4 logerr, 5 logfatal.
inline constexpr int32_t kPythonEventsPorts = 6;
// The `sys` attribute of a port.
ZOR_API const char* PythonEventsSysName(int32_t port);

// The sink the streams hand stdout and stderr text to (locked while held); null: none.
ZOR_API void PythonEventsSetSink(IPythonEvents* sink);
ZOR_API IPythonEvents* PythonEventsGetSink();
