// Finding a file by a name that differs only in case, on a case-sensitive file system.
#pragma once

#include <string>
#include <string_view>

// Finds the entry below directory whose path matches relative ('/'-separated segments, no "."
// or "..") when A-Z and a-z are taken as equal. Per segment an exact name wins, else the
// byte-wise smallest of the names that match. Listings are cached per directory and read
// again when the directory's modification time changes. found receives directory + the path.
bool PlatformFindIgnoringCase(const std::string& directory, std::string_view relative,
                              std::string& found);
