// The per-thread reusable text: the outermost user keeps its text through nested users, and a
// thread's text keeps its capacity from one user to the next.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "VellScratchWString.h"

TEST(ScratchWString, ANestedUserGetsItsOwnTextAndTheOuterOneIsKept) {
  VellScratchWString outer;
  outer.Text() = L"res:/outer/path.red";
  {
    VellScratchWString nested;
    EXPECT_NE(&nested.Text(), &outer.Text());
    nested.Text() = L"res:/nested.red";
    VellScratchWString deeper;
    EXPECT_NE(&deeper.Text(), &nested.Text());
  }
  EXPECT_EQ(outer.Text(), L"res:/outer/path.red");
}

TEST(ScratchWString, TheNextUserOnAThreadReusesTheTextAndEachThreadHasItsOwn) {
  const std::wstring* first = nullptr;
  {
    VellScratchWString user;
    user.Text().assign(200, L'x');
    first = &user.Text();
  }
  VellScratchWString next;
  EXPECT_EQ(&next.Text(), first);
  EXPECT_GE(next.Text().capacity(), 200u);
  const std::wstring* other = nullptr;
  std::thread([&] {
    VellScratchWString elsewhere;
    other = &elsewhere.Text();
  }).join();
  EXPECT_NE(other, first);
}
