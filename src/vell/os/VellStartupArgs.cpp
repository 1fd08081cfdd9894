// The start-up arguments: the sequence the host passed and the key/value map derived from it.
#include "os/VellOS.h"

void VellOS::SetStartupArgs(const std::vector<std::wstring>& args) {
  m_startupArgs = args;
  // The map is not cleared: keys of an earlier call stay.
  for (size_t i = 1; i < args.size(); ++i) {
    std::wstring_view argument = args[i];
    if (!argument.empty() && argument.front() == L'/') argument.remove_prefix(1);
    const size_t equals = argument.find(L'=');
    std::wstring key(argument.substr(0, equals));
    std::wstring value(equals == std::wstring_view::npos ? std::wstring_view()
                                                         : argument.substr(equals + 1));
    m_startupArgMap[std::move(key)] = std::move(value);
  }
}

bool VellOS::HasStartupArg(const std::wstring& key) {
  return m_startupArgMap.contains(key);
}

std::wstring VellOS::GetStartupArgValue(const std::wstring& key) {
  auto it = m_startupArgMap.find(key);
  return it == m_startupArgMap.end() ? std::wstring() : it->second;
}
