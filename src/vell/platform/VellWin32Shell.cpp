// vell.win32.ShellExecute: an executable file is started with its parameters, anything else
// is handed to the desktop (xdg-open) alone. Never through a shell; the parameters never
// reach xdg-open.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "PlatformShellOpen.h"
#include "platform/VellWin32.h"
#include "platform/VellWin32Functions.h"

namespace {

// Opens a program, document, directory or URL for Python and reports failures in ShellExecute's
// result numbers. PyShellExecute checks the arguments and calls Execute, which either spawns the
// file or passes it to the desktop. ResultOfErrno maps an errno from either route to a result
// number, and ResultText supplies the wording. A result above 32 returns None; anything else
// becomes a Windows error.
struct ShellResultText {
  int32_t result;
  const char* text;
};

constexpr ShellResultText kResultTexts[] = {
    {0, "The operating system is out of memory or resources"},
    {2, "The specified file was not found"},
    {3, "The specified path was not found"},
    {5, "The operating system denied access to the specified file"},
    {8, "There was not enough memory to complete the operation"},
    {11, "The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image)"},
    {26, "A sharing violation occurred"},
    {27, "The file name association is incomplete or invalid"},
    {28, "The DDE transaction could not be completed because the request timed out"},
    {29, "The DDE transaction failed"},
    {30,
     "The Dynamic Data Exchange (DDE) transaction could not be completed because other DDE "
     "transactions were being processed"},
    {31,
     "There is no application associated with the given file name extension. This error "
     "will also be returned if you attempt to print a file that is not printable"},
    {32, "The specified dynamic-link library (DLL) was not found"},
};

constexpr int32_t kSucceeded = 42;  // any result above 32
constexpr int32_t kNoAssociation = 31;

// A number without a row, such as 4, gets the general text. The pointers are to literals, so the
// caller frees nothing.
const char* ResultText(int32_t result) {
  for (const ShellResultText& row : kResultTexts)
    if (row.result == result) return row.text;
  return "Unknown error";
}

// No verb counts as open. Only ASCII letters are lowered, so the locale has no say: "OPEN" passes,
// while "print" and an empty verb do not, and Execute answers those with 31.
bool IsOpenVerb(const char* verb) {
  if (!verb) return true;
  std::string lower(verb);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "open" || lower == "explore";
}

// "scheme:..." with a scheme of two or more characters: a URL, not a path.
bool IsUrl(const std::string& target) {
  const size_t colon = target.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; digits, plus, minus and dot count from the second on.
    // A space or slash before the colon makes the target a path.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return true;
}

int32_t ResultOfErrno(int error, bool desktop) {
  switch (error) {
    case ENOENT:
      // On the desktop route the target is a URL or a path that stat has already found, so ENOENT
      // is reported as a missing association and not as a missing file.
      return desktop ? kNoAssociation : 2;
    case ENOTDIR:
      return 3;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    case ENOEXEC:
      return 11;
    // Also reached when a call fails and leaves error at its initial 0.
    default:
      return 0;
  }
}

int32_t Execute(const char* verb, const std::string& file, const std::string& parameters,
                const std::string& directory) {
  if (!IsOpenVerb(verb)) return kNoAssociation;
  int error = 0;
  if (IsUrl(file))
    return PlatformOpenWithDesktop(file, error) ? kSucceeded : ResultOfErrno(error, true);
  // "a.txt" with directory "/tmp" becomes "/tmp/a.txt". With no directory a relative path stays as
  // it is and is resolved against the process's current directory.
  const std::string path =
      (!file.empty() && file[0] != '/' && !directory.empty()) ? directory + "/" + file : file;
  struct stat info;
  if (path.empty() || stat(path.c_str(), &info) != 0) return errno == ENOTDIR ? 3 : 2;
  // Directories usually carry the execute bit too, so access alone would try to spawn them; the
  // regular-file test sends them to the desktop.
  if (S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0)
    return PlatformSpawnProgram(path, PlatformSplitParameters(parameters), directory, error)
               ? kSucceeded
               : ResultOfErrno(error, false);
  return PlatformOpenWithDesktop(path, error) ? kSucceeded : ResultOfErrno(error, true);
}

}  // namespace

PyObject* PyShellExecute(PyObject*, PyObject* args) {
  int32_t window = 0, show = 0;
  PyObject* operation;
  const char* file;
  const char* parameters = "";
  const char* directory = "";
  if (!PyArg_ParseTuple(args, "iOs|ssi:ShellExecute", &window, &operation, &file, &parameters,
                        &directory, &show))
    return nullptr;
  const char* verb = nullptr;
  if (operation != Py_None) {
    // The UTF-8 text belongs to the operation object, which the argument tuple keeps alive during
    // the call.
    verb = PyUnicode_Check(operation) ? PyUnicode_AsUTF8(operation) : nullptr;
    if (!verb) {
      // A str that cannot be encoded has already set its own exception, which is kept; this one is
      // for objects that are not str.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "operation must be text or None");
      return nullptr;
    }
  }
  const int32_t result = Execute(verb, file, parameters, directory);
  if (result > 32) Py_RETURN_NONE;
  char text[512];
  std::snprintf(text, sizeof text, "ShellExecute failed with error %d: %s", result,
                ResultText(result));
  return VellRaiseWindowsError(static_cast<uint32_t>(result), text);
}
