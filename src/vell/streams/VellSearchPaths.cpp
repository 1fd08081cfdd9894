// Search-path expansion. Cycles are found on the graph of references before the substitution
// passes run, so the passes only ever see keys that reach plain directories.
#include "streams/VellSearchPaths.h"

#include <set>

#include "PlatformFile.h"
#include "ZorFile.h"

namespace {

std::vector<std::wstring> SplitElements(std::wstring_view value) {
  std::vector<std::wstring> elements;
  size_t start = 0;
  for (;;) {
    const size_t end = value.find(L';', start);
    elements.emplace_back(value.substr(start, end == value.npos ? value.npos : end - start));
    if (end == value.npos) break;
    start = value.find_first_not_of(L';', end);
    if (start == value.npos) break;  // trailing ';' add nothing
  }
  return elements;
}

// Keys on a cycle of references (a self-reference included): Tarjan's strongly connected
// components over the edges "key -> key it refers to".
std::set<std::string> KeysOnCycles(const VellExpandedSearchPaths& table) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [key, elements] : table) {
    std::set<std::string>& out = edges[key];
    for (const std::wstring& element : elements) {
      std::wstring_view name, rest;
      if (!VellSplitSearchPathReference(element, name, rest)) continue;
      std::string target = VellSearchPathKeyOf(name);
      if (table.count(target)) out.insert(std::move(target));
    }
  }
  struct Mark {
    int index = -1;
    int low = 0;
    bool onStack = false;
  };
  std::map<std::string, Mark> marks;
  std::vector<std::string> stack;
  std::set<std::string> cyclic;
  int counter = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& key) {
    Mark& mark = marks[key];
    mark.index = mark.low = counter++;
    mark.onStack = true;
    stack.push_back(key);
    for (const std::string& next : edges[key]) {
      if (marks[next].index < 0) {
        visit(next);
        marks[key].low = std::min(marks[key].low, marks[next].low);
      } else if (marks[next].onStack) {
        marks[key].low = std::min(marks[key].low, marks[next].index);
      }
    }
    if (marks[key].low != marks[key].index) return;
    std::vector<std::string> component;
    do {
      component.push_back(stack.back());
      marks[stack.back()].onStack = false;
      stack.pop_back();
    } while (component.back() != key);
    if (component.size() > 1 || edges[key].count(key))
      cyclic.insert(component.begin(), component.end());
  };
  for (const auto& [key, unused] : table) {
    if (marks[key].index < 0) visit(key);
  }
  return cyclic;
}

// One substitution pass in key order; true when any key held a reference.
bool SubstitutionPass(VellExpandedSearchPaths& table) {
  bool changed = false;
  for (auto& [key, elements] : table) {
    bool hadReference = false;
    std::vector<std::wstring> expanded;
    for (const std::wstring& element : elements) {
      std::wstring_view name, rest;
      if (!VellSplitSearchPathReference(element, name, rest)) {
        expanded.push_back(element);
        continue;
      }
      hadReference = true;
      const auto target = table.find(VellSearchPathKeyOf(name));
      if (target == table.end()) continue;  // an unknown key: the element is dropped
      // The target's list as it stands now (a key earlier in this pass has its new one).
      const std::vector<std::wstring> directories = target->second;
      for (const std::wstring& directory : directories) {
        std::wstring joined = directory;
        if (!rest.empty()) {
          if (!directory.empty() && directory.back() != L'/' && rest.front() != L'/')
            joined += L'/';
          joined += rest;
        }
        expanded.push_back(std::move(joined));
      }
    }
    if (hadReference) {
      elements = std::move(expanded);
      changed = true;
    }
  }
  return changed;
}

bool HoldsReference(const std::vector<std::wstring>& elements) {
  std::wstring_view name, rest;
  for (const std::wstring& element : elements) {
    if (VellSplitSearchPathReference(element, name, rest)) return true;
  }
  return false;
}

std::string JoinKeys(const std::set<std::string>& keys) {
  std::string joined;
  for (const std::string& key : keys) {
    if (!joined.empty()) joined += ", ";
    joined += key;
  }
  return joined;
}

}  // namespace

std::string VellSearchPathKeyOf(std::wstring_view name) {
  std::string key = PlatformWideToNative(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool VellSplitSearchPathReference(std::wstring_view element, std::wstring_view& name,
                                  std::wstring_view& rest) {
  const size_t colon = element.find(L':');
  if (colon == element.npos || colon < 2) return false;
  name = element.substr(0, colon);
  rest = element.substr(colon + 1);
  return true;
}

VellExpandedSearchPaths VellExpandSearchPaths(const VellStoredSearchPaths& stored,
                                              const std::wstring& initialWorkingDirectory,
                                              std::string& cycleKeys) {
  VellExpandedSearchPaths table;
  // Map order is byte order: of two keys differing in case the later (lower-case) one wins.
  for (const auto& [key, value] : stored) {
    table[VellSearchPathKeyOf(PlatformNativeToWide(key))] = SplitElements(value);
  }
  std::set<std::string> cyclic = KeysOnCycles(table);
  for (const std::string& key : cyclic) table[key].clear();
  // Without cycles the passes end within one pass per level of references; a reference that
  // only comes into being by substitution could still loop, so those keys are emptied too.
  const size_t passLimit = table.size() + 2;
  size_t passes = 0;
  while (SubstitutionPass(table)) {
    if (++passes < passLimit) continue;
    for (auto& [key, elements] : table) {
      if (HoldsReference(elements)) {
        elements.clear();
        cyclic.insert(key);
      }
    }
  }
  for (auto& [key, elements] : table) {
    for (std::wstring& element : elements) {
      if (!element.empty() && element.front() == L'.')
        element = initialWorkingDirectory + L'/' + element;
    }
  }
  cycleKeys = JoinKeys(cyclic);
  return table;
}

void VellAddStdAppPaths(VellStoredSearchPaths& stored, const std::wstring& executable) {
  const size_t slash = executable.rfind(L'/');
  if (!stored.count("bin"))
    stored["bin"] = slash == executable.npos ? L"/" : executable.substr(0, slash);
  if (!stored.count("root")) {
    std::wstring folder = slash == executable.npos ? executable : executable.substr(0, slash);
    const size_t parent = folder.rfind(L'/');
    if (parent != folder.npos) folder.resize(parent);
    stored["root"] = folder;
  }
  if (!stored.count("app")) stored["app"] = L"root:/";
  static const struct {
    const char* key;
    const wchar_t* defaults;
  } kStandardKeys[] = {
      {"res", L"res"},       {"bin", L"bin"},     {"lib", L"lib;stdlib"}, {"macro", L"macros"},
      {"script", L"script"}, {"cache", L"cache"}, {"settings", L"cache"},
  };
  for (const auto& [key, defaults] : kStandardKeys) {
    if (stored.count(key)) continue;
    std::wstring value;
    for (const std::wstring& element : SplitElements(defaults)) {
      if (!value.empty()) value += L';';
      if (ZorIsPathRelative(element.c_str())) value += L"app:";
      value += element;
    }
    stored[key] = value;
  }
}
