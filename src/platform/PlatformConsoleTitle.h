// The console window's title. There is no window: the title is kept in the process, so a
// script reads back what it set. Thread-safe.
#pragma once

#include <string>

void PlatformSetConsoleTitle(const std::string& title);
std::string PlatformGetConsoleTitle();
