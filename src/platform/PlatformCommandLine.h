// The process command line, read from /proc/self/cmdline, for switches tested at load time
// (before main runs, so it cannot come from main's arguments).
#pragma once

#include <string>
#include <vector>

// The program arguments, argv[0] first, as UTF-8 bytes.
const std::vector<std::string>& PlatformCommandLineArguments();
// The arguments joined by single spaces: the narrow (UTF-8) command line.
const std::string& PlatformCommandLine();
// The same line as wide text.
const std::wstring& PlatformCommandLineWide();
// True when the text occurs anywhere in the command line (switches are found by substring).
bool PlatformCommandLineContains(const char* text);
