// Starting programs and handing files or URLs to the desktop: always an argument vector through
// posix_spawn, never a shell. Children are reaped by a detached waiter, never waited for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A parameter text split as the system's command-line splitting does: blanks separate,
// double quotes group, 2n backslashes before a quote give n and open or close the group,
// 2n+1 give n and a literal quote, a doubled quote inside a group is a literal quote.
std::vector<std::string> PlatformSplitParameters(std::string_view parameters);

// Starts the program file with argv = {program, arguments...} in directory (empty: ours).
// false with error set to the errno of the failure.
bool PlatformSpawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& directory, int& error);

// Runs xdg-open (found on PATH) with target as its one argument.
bool PlatformOpenWithDesktop(const std::string& target, int& error);
