/*
 * Keeps clipboard blocks in a mutex-guarded map that is created on first use and never destroyed;
 * readers get a copy, so a later set cannot disturb them.
 */
#include "PlatformClipboard.h"

#include <map>
#include <mutex>

namespace {

std::mutex s_lock;
std::map<uint32_t, std::string>& Store() {
  static auto* store = new std::map<uint32_t, std::string>;
  return *store;
}

}  // namespace

void PlatformClipboardSet(uint32_t format, std::string block) {
  std::lock_guard<std::mutex> hold(s_lock);
  // Drops blocks of other formats too.
  Store().clear();
  Store()[format] = std::move(block);
}

std::optional<std::string> PlatformClipboardGet(uint32_t format) {
  std::lock_guard<std::mutex> hold(s_lock);
  const auto found = Store().find(format);
  if (found == Store().end()) return std::nullopt;
  return found->second;
}
