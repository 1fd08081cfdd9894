// What a path names and how large an open file is, each found with one system call.
#pragma once

#include <cstdint>

enum class PlatformPathKind { Missing, File, Directory };

// Links are followed.
PlatformPathKind PlatformGetPathKind(const char* path);

// The size of the open file behind a descriptor, or -1.
int64_t PlatformGetOpenFileSize(int file);
