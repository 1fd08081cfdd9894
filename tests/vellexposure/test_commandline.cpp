// The command line as wide arguments.
#include <gtest/gtest.h>

#include <string>

#include "VellCommandLine.h"

namespace {

TEST(CommandLine, ProgramComesFirstAsWideText) {
  const auto& arguments = VellGetCommandLineArguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(arguments[0].find(L"vellexposure_test_commandline"), std::wstring::npos);
  EXPECT_EQ(&VellGetCommandLineArguments(), &arguments);  // read once
}

}  // namespace
