// Files, paths and directories in wide text: descriptor-based file access with share modes,
// path tests and lexical normalisation. Paths accept '/' and '\' as separators; the
// normalising functions return '/'.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ZorExport.h"

enum ZorOpenMode : int32_t {
  ZOR_OPEN_READ_WRITE = 0,  // read and write, the file created when missing
  ZOR_OPEN_READ_ONLY = 1,   // any value other than 0 opens read-only
};

// What the open denies other opens of the file (in this process or another); a conflicting
// open fails with -1 and errno EBUSY, the sharing violation. Other values are invalid.
enum ZorShareMode : int32_t {
  ZOR_SHARE_DENY_READ_WRITE = 0,
  ZOR_SHARE_DENY_WRITE = 1,
  ZOR_SHARE_DENY_NONE = 2,
};

// Descriptors: -1 means failure.
ZOR_API int32_t ZorOpenFile(const wchar_t* path, ZorOpenMode mode, ZorShareMode share);
// Creates the file, or empties an existing one (only once the share check passed).
ZOR_API int32_t ZorCreateFile(const wchar_t* path, ZorShareMode share);
ZOR_API void ZorCloseFile(int32_t file);
// Bytes read (at most 2 GiB - 1 per call), 0 at the end of the file, -1 on error.
ZOR_API int32_t ZorReadFromFile(int32_t file, void* buffer, uint32_t bytes);
// Bytes written (all of them but on error, at most 2 GiB - 1 per call), -1 on error.
ZOR_API int32_t ZorWriteToFile(int32_t file, const void* data, uint32_t bytes);
// Origin 0 start, 1 current, 2 end. Positions are 32-bit: one past that fails (-1).
ZOR_API int32_t ZorLseek(int32_t file, int32_t offset, int32_t origin);
ZOR_API int32_t ZorTell(int32_t file);

ZOR_API bool ZorIsPathDirectory(const wchar_t* path);
ZOR_API bool ZorIsPathRelative(const wchar_t* path);
// True when anything (a directory too) exists at the path.
ZOR_API bool ZorIsPathExistingFile(const std::wstring& path);
// Also stores the full path ('/' separators); false, fullPath untouched, when there is none.
ZOR_API bool ZorIsPathExistingFile(const std::wstring& path, std::wstring& fullPath);
// Moves the file; fails when the target exists, which is never replaced.
ZOR_API bool ZorRenameFile(const std::wstring& from, const std::wstring& to);
// Logs "Couldn't delete file ... - <errno>" on failure.
ZOR_API void ZorRemoveFile(const std::wstring& path);

ZOR_API std::wstring ZorExecutablePath();
// The full path, computed from the text and the current directory alone (links are not
// followed, the path need not exist); empty when it cannot be formed.
ZOR_API std::wstring ZorGetAbsolutePath(const std::wstring& path);
ZOR_API std::wstring ZorGetCurrentWorkingDirectory();
// Adds the entries' names, A-Z lowered to a-z, without "." and "..".
ZOR_API void ZorGetDirectoryContents(std::wstring directory, std::set<std::wstring>& names);
