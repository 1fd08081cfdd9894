// Runs a check script under the project's interpreter (VELL_PYTHON_EXE) and returns what it
// printed, stderr included, so a failing script shows its traceback in the test's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

inline std::string VellRunPythonScript(const std::string& script, const std::string& arguments) {
  const std::string path = ::testing::TempDir() + "vell_check_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".py";
  std::ofstream(path) << script;
  const std::string command = std::string(VELL_PYTHON_EXE) + " " + path + " " + arguments + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe)) {
      output += buffer;
    }
    pclose(pipe);
  }
  return output;
}
