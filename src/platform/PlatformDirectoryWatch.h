// Change notification for a directory and its whole subtree, on inotify: one watch a
// directory, new subdirectories watched as they appear (a watch on the top alone would miss
// changes below it). Not thread-safe: one owner polls it.
#pragma once

#include <string>

struct PlatformDirectoryWatch;

// Watches path and every directory below it (symbolic links below are not followed). Null
// with error set to the errno of the failure when path cannot be watched.
PlatformDirectoryWatch* PlatformWatchDirectoryTree(const std::string& path, int& error);
void PlatformCloseDirectoryWatch(PlatformDirectoryWatch* watch);

// True once a file or directory below changed since the watch was opened or last re-armed;
// reads what the kernel has queued without blocking.
bool PlatformDirectoryWatchSignalled(PlatformDirectoryWatch* watch);
// Forgets the changes seen so far; later ones (even those already queued) signal again.
void PlatformRearmDirectoryWatch(PlatformDirectoryWatch* watch);
