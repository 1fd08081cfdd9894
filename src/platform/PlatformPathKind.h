// What a path names, found with one system call.
#pragma once

enum class PlatformPathKind { Missing, File, Directory };

// Links are followed. A path with a NUL byte inside names nothing (callers pass C strings).
PlatformPathKind PlatformGetPathKind(const char* path);
