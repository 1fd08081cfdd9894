// The process's message queue: what the main loop drains once a frame. Any thread may post;
// the quit message may also be posted from a signal handler.
#pragma once

#include <cstdint>

enum class PlatformMessageId : uint32_t {
  Quit = 0x12,  // the value the loop's callers know it by
  User = 0x400,
};

struct PlatformMessage {
  PlatformMessageId id;
  int64_t wParam;
  int64_t lParam;
};

// Appends a message; false when it could not be queued.
bool PlatformPostMessage(const PlatformMessage& message);
// Asks the loop to quit with an exit code; async-signal-safe.
void PlatformPostQuitMessage(int32_t exitCode);
// Takes the oldest message off the queue; false when it is empty. A pending quit comes
// after the messages posted before it.
bool PlatformPeekMessage(PlatformMessage& out);
// True while a quit has been posted and not yet taken.
bool PlatformQuitPending();
// Readable while messages are queued.
int PlatformMessageQueueHandle();
