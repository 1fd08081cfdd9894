#include "PlatformDirectoryWatch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace {

constexpr uint32_t kChanges =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

struct PlatformDirectoryWatch {
  int fd = -1;
  std::unordered_map<int, std::string> folders;  // watch descriptor -> directory
  bool signalled = false;

  // The top follows a symbolic link; below, links are left alone so no loop is walked.
  int Add(const std::string& folder, bool top) {
    const uint32_t mask = kChanges | IN_ONLYDIR | (top ? 0u : IN_DONT_FOLLOW);
    const int wd = inotify_add_watch(fd, folder.c_str(), mask);
    if (wd < 0) return errno;
    folders[wd] = folder;
    AddBelow(folder);
    return 0;
  }

  // A subdirectory that cannot be watched (gone again, no room left) is skipped.
  void AddBelow(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) Add(folder + "/" + name, false);
    }
    closedir(dir);
  }

  void ReadQueued() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t length = read(fd, buffer, sizeof buffer);
      if (length <= 0) return;  // EAGAIN: nothing more queued
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) signalled = true;
        if (event->mask & IN_IGNORED) {
          folders.erase(event->wd);
          continue;
        }
        if (event->mask & kChanges) signalled = true;
        const auto folder = folders.find(event->wd);
        if (folder != folders.end() && event->len && (event->mask & IN_ISDIR) &&
            (event->mask & (IN_CREATE | IN_MOVED_TO)))
          Add(folder->second + "/" + event->name, false);
      }
    }
  }
};

PlatformDirectoryWatch* PlatformWatchDirectoryTree(const std::string& path, int& error) {
  auto* watch = new PlatformDirectoryWatch;
  watch->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  error = watch->fd < 0 ? errno : watch->Add(path, true);
  if (error == 0) return watch;
  PlatformCloseDirectoryWatch(watch);
  return nullptr;
}

void PlatformCloseDirectoryWatch(PlatformDirectoryWatch* watch) {
  if (!watch) return;
  if (watch->fd >= 0) close(watch->fd);
  delete watch;
}

bool PlatformDirectoryWatchSignalled(PlatformDirectoryWatch* watch) {
  watch->ReadQueued();
  return watch->signalled;
}

// What is still queued happened after the last read and signals again at the next look.
void PlatformRearmDirectoryWatch(PlatformDirectoryWatch* watch) {
  watch->signalled = false;
}
