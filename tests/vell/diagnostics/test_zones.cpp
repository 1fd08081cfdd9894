// Zones with Telemetry absent and no interpreter, where the inline path does the work: its
// stacks must read the same as the out-of-line path's across growth, restarts and switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/TaskletZones.h"

namespace {

// Names live for the process, as zone names must.
const std::vector<std::string>& Names() {
  static const auto* s_names = [] {
    auto* names = new std::vector<std::string>;
    for (int i = 0; i < 100; ++i) names->push_back("zone" + std::to_string(i));
    return names;
  }();
  return *s_names;
}

std::vector<std::string> StackOf(int64_t id) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < VellTaskletZoneDepth(id); ++i) names.emplace_back(VellTaskletZoneAt(id, i));
  return names;
}

TEST(TaskletZones, NestingAcrossTheStacksRoom) {
  // Below, at and beyond the room a stack starts with, where pushes leave the inline path.
  for (const size_t depth : {1u, 31u, 32u, 33u, 64u, 100u}) {
    SCOPED_TRACE(depth);
    const std::vector<std::string> expected(Names().begin(), Names().begin() + depth);
    for (const std::string& name : expected) TaskletZoneEnter(2, name.c_str());
    EXPECT_EQ(StackOf(0), expected);
    for (size_t open = depth; open > 0; --open) {
      TaskletZoneLeave(2);
      ASSERT_EQ(VellTaskletZoneDepth(0), open - 1);
    }
    TaskletZoneLeave(2);  // on an empty stack
    EXPECT_EQ(VellTaskletZoneDepth(0), 0u);
  }
}

TEST(TaskletZones, RestartDropsOpenZones) {
  for (int i = 0; i < 3; ++i) TaskletZoneEnter(2, Names()[i].c_str());
  VellTaskletZonesRestart();
  EXPECT_EQ(VellTaskletZoneDepth(0), 0u);
  {
    tmTaskletZone zone(2, Names()[5].c_str());
    EXPECT_EQ(StackOf(0), std::vector<std::string>{Names()[5]});
  }
  TaskletZoneLeave(2);  // one of the dropped zones: the stack stays empty
  EXPECT_EQ(VellTaskletZoneDepth(0), 0u);
}

TEST(TaskletZones, SwitchIsNoticedAtTheNextZone) {
  tmTaskletZone outer(2, Names()[0].c_str());
  // The hook moves this thread to tasklet 7, but tasklet 0 still runs here: the next zone
  // goes back to 0's stack instead of the one last used.
  VellTaskletZonesOnSwitch(0, 7);
  {
    tmTaskletZone inner(2, Names()[1].c_str());
    EXPECT_EQ(StackOf(0), (std::vector<std::string>{Names()[0], Names()[1]}));
    EXPECT_EQ(VellTaskletZoneDepth(7), 0u);
    VellTaskletZonesOnSwitch(0, 7);
  }
  EXPECT_EQ(StackOf(0), std::vector<std::string>{Names()[0]});
  EXPECT_EQ(VellTaskletZoneDepth(7), 0u);
}

}  // namespace
