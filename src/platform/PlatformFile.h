// Files on POSIX descriptors: share modes emulated with open-file-description locks, a rename
// that never replaces, and the conversion between wide names and the system's byte names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// System names (file names, program arguments) are bytes, normally UTF-8. Wide text is UTF-32;
// a byte that is not part of valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF and turns
// back into the same byte, so every name survives the round trip.
std::wstring PlatformNativeToWide(std::string_view native);
std::string PlatformWideToNative(std::wstring_view wide);

// What an open allows other opens of the same file to do.
enum class PlatformShareDeny : uint8_t { ReadWrite, Write, None };

struct PlatformOpenRequest {
  bool write = false;     // read-write access; reading is always granted
  bool create = false;    // create a missing file (mode 0666 less the umask)
  bool truncate = false;  // empty the file, once the share check has passed
  PlatformShareDeny deny = PlatformShareDeny::None;
};

// Opens the file for the request, or returns -1 with errno set (EISDIR for a directory). A
// conflict with another open (this process or another one) fails with errno EBUSY, the sharing
// violation; an existing file is never truncated before its share check passed.
int PlatformOpenShared(const char* path, const PlatformOpenRequest& request);

// True when errno is the one PlatformOpenShared reports for a sharing violation.
bool PlatformIsSharingViolation(int error);

// True when anything exists at the path (a directory counts).
bool PlatformPathExists(const char* path);

// Moves a file or directory (only a file where the file system lacks a no-replace rename);
// fails with EEXIST when the target exists, never replacing it.
//
// Both take paths longer than the system takes in one call (PATH_MAX): the folders of such a
// path are opened one at a time.
bool PlatformRenameNoReplace(const char* from, const char* to);

// The current directory as the system's bytes, however long; false with errno set when it
// cannot be read.
bool PlatformCurrentDirectory(std::string& directory);
