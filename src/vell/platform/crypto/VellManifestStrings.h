// The message strings of the installed-file check and the verification context, compiled in
// with their translations; the language comes from LC_MESSAGES, else LANG.
#pragma once

#include <string>

// The text of a string id in the process's language (English where it has no translation).
std::string VellMessageString(int id);
