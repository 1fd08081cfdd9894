// The command line as wide arguments, from the platform's reading of the process's arguments.
#include "VellCommandLine.h"

#include "PlatformCommandLine.h"
#include "PlatformFile.h"

const std::vector<std::wstring>& VellGetCommandLineArguments() {
  static const std::vector<std::wstring> s_arguments = [] {
    std::vector<std::wstring> arguments;
    for (const std::string& argument : PlatformCommandLineArguments()) {
      arguments.push_back(PlatformNativeToWide(argument));
    }
    return arguments;
  }();
  return s_arguments;
}
