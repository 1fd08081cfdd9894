/*
 * Holds one title string behind a mutex; both are created on first use and never destroyed, so
 * calls during process exit still work.
 */
#include "PlatformConsoleTitle.h"

#include <mutex>

namespace {

std::mutex& TitleLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::string& Title() {
  static std::string* title = new std::string;
  return *title;
}

}  // namespace

void PlatformSetConsoleTitle(const std::string& title) {
  std::lock_guard<std::mutex> hold(TitleLock());
  Title() = title;
}

std::string PlatformGetConsoleTitle() {
  std::lock_guard<std::mutex> hold(TitleLock());
  return Title();
}
