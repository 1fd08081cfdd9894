// The integer constants of vell.win32, each with the value the Windows SDK gives it.
#include "platform/VellWin32.h"

namespace {

// Holds name and value pairs and copies them into the Python module as integer attributes.
// VellWin32AddConstants walks the table in order and stops at the first failure, returning false
// with the Python error still pending and the earlier constants already added.
struct Constant {
  const char* name;
  int64_t value;
};

// A new row is enough to publish a constant. Values may repeat, as 0x05 does for CSIDL_PERSONAL
// and CSIDL_MYDOCUMENTS, but names must differ, since a later row would replace the attribute set
// by an earlier one.
constexpr Constant kConstants[] = {
    // C runtime debug heap
    {"_HOOK_ALLOC", 1},
    {"_HOOK_REALLOC", 2},
    {"_HOOK_FREE", 3},
    {"_FREE_BLOCK", 0},
    {"_NORMAL_BLOCK", 1},
    {"_CRT_BLOCK", 2},
    {"_IGNORE_BLOCK", 3},
    {"_CLIENT_BLOCK", 4},
    // debug help: minidump kinds
    {"MiniDumpNormal", 0x0},
    {"MiniDumpWithDataSegs", 0x1},
    {"MiniDumpWithFullMemory", 0x2},
    {"MiniDumpWithUnloadedModules", 0x20},
    {"MiniDumpWithIndirectlyReferencedMemory", 0x40},
    {"MiniDumpWithProcessThreadData", 0x100},
    {"MiniDumpWithPrivateReadWriteMemory", 0x200},
    // shell folders
    {"CSIDL_FLAG_CREATE", 0x8000},
    {"CSIDL_ADMINTOOLS", 0x30},
    {"CSIDL_COMMON_ADMINTOOLS", 0x2f},
    {"CSIDL_APPDATA", 0x1a},
    {"CSIDL_COMMON_APPDATA", 0x23},
    {"CSIDL_COMMON_DOCUMENTS", 0x2e},
    {"CSIDL_COOKIES", 0x21},
    {"CSIDL_HISTORY", 0x22},
    {"CSIDL_INTERNET_CACHE", 0x20},
    {"CSIDL_LOCAL_APPDATA", 0x1c},
    {"CSIDL_MYPICTURES", 0x27},
    {"CSIDL_PERSONAL", 0x05},
    {"CSIDL_PROGRAM_FILES", 0x26},
    {"CSIDL_PROGRAM_FILES_COMMON", 0x2b},
    {"CSIDL_SYSTEM", 0x25},
    {"CSIDL_WINDOWS", 0x24},
    {"CSIDL_FONTS", 0x14},
    {"CSIDL_MYDOCUMENTS", 0x05},
    {"CSIDL_MYMUSIC", 0x0d},
    {"CSIDL_MYVIDEO", 0x0e},
    // version: suites and product types
    {"VER_SUITE_BACKOFFICE", 0x4},
    {"VER_SUITE_BLADE", 0x400},
    {"VER_SUITE_DATACENTER", 0x80},
    {"VER_SUITE_ENTERPRISE", 0x2},
    {"VER_SUITE_EMBEDDEDNT", 0x40},
    {"VER_SUITE_PERSONAL", 0x200},
    {"VER_SUITE_SINGLEUSERTS", 0x100},
    {"VER_SUITE_SMALLBUSINESS", 0x1},
    {"VER_SUITE_SMALLBUSINESS_RESTRICTED", 0x20},
    {"VER_SUITE_TERMINAL", 0x10},
    {"VER_NT_DOMAIN_CONTROLLER", 2},
    {"VER_NT_SERVER", 3},
    {"VER_NT_WORKSTATION", 1},
};

}  // namespace

bool VellWin32AddConstants(PyObject* module) {
  // The cast narrows to long, which has 32 bits on some platforms; the largest value here, 0x8000,
  // fits either way.
  for (const Constant& c : kConstants)
    if (PyModule_AddIntConstant(module, c.name, static_cast<long>(c.value)) < 0) return false;
  return true;
}
