/*
 * Starts child processes and splits parameter texts into arguments. Both public starters go
 * through Spawn, which builds the argv, passes on this process's environment and leaves the child
 * to a detached thread. Callers therefore learn whether the start worked, but not how the program
 * ended. The splitter is independent text work whose result suits the argument list of
 * PlatformSpawnProgram.
 */
#include "PlatformShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace {

bool Spawn(bool searchPath, const std::string& program, const std::vector<std::string>& arguments,
           const std::string& directory, int& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The change of directory happens in the child only; this process keeps its own.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t child = 0;
  const int result =
      searchPath ? posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted. error is left
  // untouched on success.
  if (result != 0) {
    error = result;
    return false;
  }
  // Collecting the exit status keeps the finished child from remaining a zombie. The pid is
  // captured by value because the thread outlives this call.
  std::thread([child] {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

std::vector<std::string> PlatformSplitParameters(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool inArgument = false, quoted = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument) out.push_back(std::move(current));
      current.clear();
      inArgument = false;
      ++i;
      continue;
    }
    // Tracked apart from current, so a pair of quotes with nothing between them still yields an
    // empty argument.
    inArgument = true;
    if (c == '\\') {
      size_t slashes = 0;
      while (i < text.size() && text[i] == '\\') ++slashes, ++i;
      if (i < text.size() && text[i] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote. With two, one
        // backslash is added and the quote is left for the next round, where it opens or closes
        // the group.
        current.append(slashes / 2, '\\');
        if (slashes % 2) {
          current += '"';
          ++i;
        }
      } else {
        // Backslashes not followed by a quote are ordinary, so C:\dir keeps its single one.
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current += '"';
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  // An unclosed quote is no error: the group simply runs to the end of the text.
  if (inArgument) out.push_back(std::move(current));
  return out;
}

bool PlatformSpawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& directory, int& error) {
  return Spawn(false, program, arguments, directory, error);
}

bool PlatformOpenWithDesktop(const std::string& target, int& error) {
  return Spawn(true, "xdg-open", {target}, "", error);
}
