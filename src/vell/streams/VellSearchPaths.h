// The search-path tables of the local file system: the values as stored, and their expansion
// into plain directory lists, with references to other keys substituted.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Key as written (Res and res are two keys) -> ';'-separated value.
using VellStoredSearchPaths = std::map<std::string, std::wstring>;
// Lower-cased key -> directories in order. Looked up by string_view without a copy.
using VellExpandedSearchPaths = std::map<std::string, std::vector<std::wstring>, std::less<>>;

// The key a reference or a prefix names: UTF-8, A-Z lowered.
std::string VellSearchPathKeyOf(std::wstring_view name);

// True when an element is a reference ("app:res"): its first ':' stands at index 2 or later,
// so drive letters ("C:/x") are none. name and rest receive the parts around the ':'.
bool VellSplitSearchPathReference(std::wstring_view element, std::wstring_view& name,
                                  std::wstring_view& rest);

// The expansion of the stored table. Keys whose references form a cycle get empty lists; their
// names are stored in cycleKeys (joined by ", ", empty when there is none).
VellExpandedSearchPaths VellExpandSearchPaths(const VellStoredSearchPaths& stored,
                                              const std::wstring& initialWorkingDirectory,
                                              std::string& cycleKeys);

// Gives the standard keys their defaults where absent, for the executable at that path.
void VellAddStdAppPaths(VellStoredSearchPaths& stored, const std::wstring& executable);
