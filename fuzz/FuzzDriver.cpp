// The plain fuzz driver (see cmake/VellFuzzing.cmake for why not libFuzzer): it runs the seed
// corpus, then inputs made from it by random edits, until the execution or time limit. It takes
// libFuzzer's options of the same names (-runs, -max_total_time, -seed, -artifact_prefix; other
// options are ignored), so the scripts run either kind of program alike. Without coverage feedback
// it only explores around the seeds: the seeds matter.
#include <dirent.h>
#include <sanitizer/common_interface_defs.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

constexpr size_t kMaxInputSize = 4096;

// The input being run, written out if it kills the process.
const Input* g_current = nullptr;
std::string g_artifactPrefix = "./";

void WriteArtifact() {
  if (g_current == nullptr) return;
  const std::string path = g_artifactPrefix + "crash-input";
  if (FILE* out = fopen(path.c_str(), "wb")) {
    fwrite(g_current->data(), 1, g_current->size(), out);
    fclose(out);
    fprintf(stderr, "fuzz: the input that failed is in %s\n", path.c_str());
  }
}

void OnAbort(int signal) {
  WriteArtifact();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void Run(const Input& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
}

void ReadInputs(const std::string& path, std::vector<Input>& corpus) {
  if (DIR* folder = opendir(path.c_str())) {
    while (dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.') ReadInputs(path + "/" + entry->d_name, corpus);
    }
    closedir(folder);
    return;
  }
  std::ifstream file(path, std::ios::binary);
  if (file)
    corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One random edit: flip, replace, insert, erase, append random bytes, or splice in a piece of
// another input.
void Mutate(Input& input, const std::vector<Input>& corpus, std::mt19937_64& random) {
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
  switch (random() % 6) {
    case 0:
      if (!input.empty()) input[below(input.size())] ^= static_cast<uint8_t>(1u << below(8));
      break;
    case 1:
      if (!input.empty()) input[below(input.size())] = static_cast<uint8_t>(random());
      break;
    case 2:
      if (input.size() < kMaxInputSize)
        input.insert(input.begin() + static_cast<long>(below(input.size() + 1)),
                     static_cast<uint8_t>(random()));
      break;
    case 3:
      if (!input.empty()) input.erase(input.begin() + static_cast<long>(below(input.size())));
      break;
    case 4:
      for (size_t count = 1 + below(32); count > 0 && input.size() < kMaxInputSize; --count)
        input.push_back(static_cast<uint8_t>(random()));
      break;
    default: {
      const Input& other = corpus[below(corpus.size())];
      if (other.empty()) break;
      const size_t from = below(other.size());
      const size_t count = 1 + below(std::min<size_t>(other.size() - from, 64));
      const size_t at = below(input.size() + 1);
      input.insert(input.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                   other.begin() + static_cast<long>(from + count));
      if (input.size() > kMaxInputSize) input.resize(kMaxInputSize);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long long runs = -1;
  long long seconds = 0;
  uint64_t seed = 1;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (strncmp(argument, "-runs=", 6) == 0) {
      runs = atoll(argument + 6);
    } else if (strncmp(argument, "-max_total_time=", 16) == 0) {
      seconds = atoll(argument + 16);
    } else if (strncmp(argument, "-seed=", 6) == 0) {
      seed = strtoull(argument + 6, nullptr, 10);
    } else if (strncmp(argument, "-artifact_prefix=", 17) == 0) {
      g_artifactPrefix = argument + 17;
    } else if (argument[0] != '-') {
      ReadInputs(argument, corpus);
    }
  }
  __sanitizer_set_death_callback(&WriteArtifact);
  std::signal(SIGABRT, &OnAbort);

  const auto start = std::chrono::steady_clock::now();
  long long done = 0;
  Run(Input{});
  for (const Input& input : corpus) {
    Run(input);
    ++done;
  }
  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 random(seed);
  auto timeLeft = [&] {
    return seconds <= 0 || std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds);
  };
  while ((runs < 0 ? seconds > 0 : done < runs) && timeLeft()) {
    Input input = corpus[random() % corpus.size()];
    for (uint64_t edits = 1 + random() % 8; edits > 0; --edits) Mutate(input, corpus, random);
    Run(input);
    ++done;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("Done %lld runs in %.0f second(s), seed %llu%s\n", done, elapsed,
         static_cast<unsigned long long>(seed),
         runs >= 0 && done < runs ? " (stopped by the time limit)" : "");
  return 0;
}
