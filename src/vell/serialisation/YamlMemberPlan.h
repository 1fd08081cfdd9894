// The member names one class's mappings give, in the order met, each resolved once for a read
// or creation: a document names the same members for every object of a class.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serialisation/ReaderMemberPlan.h"

class YamlClassPlan {
 public:
  // The member the name's full text stands for; the next one in order is tried first.
  const ReaderPlannedMember* ByText(std::string_view text) {
    const size_t count = m_members.size();
    for (size_t tried = 0; tried < count; ++tried) {
      const size_t at = m_next + tried < count ? m_next + tried : m_next + tried - count;
      if (m_members[at]->text == text) return Take(at);
    }
    return nullptr;
  }

  const ReaderPlannedMember& Add(std::string_view text, ReaderPlannedMember member) {
    m_members.push_back(std::make_unique<Named>(Named{std::string(text), std::move(member)}));
    return *Take(m_members.size() - 1);
  }

 private:
  struct Named {
    std::string text;
    ReaderPlannedMember member;
  };

  const ReaderPlannedMember* Take(size_t at) {
    m_next = at + 1 == m_members.size() ? 0 : at + 1;
    return &m_members[at]->member;
  }

  // Each on its own: a nested read may add a member while one is in use.
  std::vector<std::unique_ptr<Named>> m_members;
  size_t m_next = 0;
};

using YamlMemberPlans = ReaderClassPlans<YamlClassPlan>;
