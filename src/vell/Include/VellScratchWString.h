// A thread's reusable wide text for a call that may come back in on the same thread: the
// outermost call borrows the thread's string, whose capacity stays from call to call, so a
// call in a loop allocates nothing; a nested call gets a string of its own.
#pragma once

#include <string>

class VellScratchWString {
 public:
  VellScratchWString() : m_borrowed(!Shared().busy) {
    if (m_borrowed) Shared().busy = true;
  }
  ~VellScratchWString() {
    if (m_borrowed) Shared().busy = false;
  }
  VellScratchWString(const VellScratchWString&) = delete;
  VellScratchWString& operator=(const VellScratchWString&) = delete;

  std::wstring& Text() { return m_borrowed ? Shared().text : m_own; }

 private:
  struct Slot {
    std::wstring text;
    bool busy = false;
  };
  static Slot& Shared() {
    static thread_local Slot s_slot;
    return s_slot;
  }

  bool m_borrowed;
  std::wstring m_own;
};
