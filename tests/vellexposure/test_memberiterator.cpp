// Member iteration: order, filters, Advance, GetVar and skipping members equal to defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VellMemberIterator.h"
#include "VellTestCapture.h"
#include "VellTestZoo.h"

namespace {

// Walks the member tables of the zoo classes and checks which members come up, in what order, and
// where they lie in an object. Names takes its iterator by value, so the caller's own stays where
// it was. An iterator made from a class type serves for entries alone; one made from an object
// also gives addresses through GetVar and keeps that object locked. CompareRemaining moves the
// iterator on to the next member that differs from the defaults and returns how many it passed.
std::vector<std::string> Names(VellMemberIterator it) {
  std::vector<std::string> names;
  for (; !it.Eof(); ++it) {
    names.push_back(it.GetVarEntry()->name);
  }
  return names;
}

// The first three are the cat's own and the last four come from the animal. "name" stands twice
// because each class has one: the cat's is the field catName, the animal's is name.
const std::vector<std::string> kCatMembers = {"name",   "whiskers", "history", "legs",
                                              "weight", "name",     "secret"};

TEST(MemberIterator, MostDerivedFirstPersistedOnly) {
  EXPECT_EQ(Names(VellMemberIterator(VellZooAnimal::ClassType_())),
            (std::vector<std::string>{"legs", "weight", "name", "secret"}));
  EXPECT_EQ(Names(VellMemberIterator(VellZooCat::ClassType_())), kCatMembers);
  // An empty own table leads straight to the parent's members.
  EXPECT_EQ(Names(VellMemberIterator(VellZooKitten::ClassType_())), kCatMembers);
  // No persisted member at all.
  EXPECT_TRUE(VellMemberIterator(VellZooOffice::ClassType_()).Eof());
}

TEST(MemberIterator, WiderFilterAddsIterateMembers) {
  VellMemberIterator it(VellZooAnimal::ClassType_());
  it.SetIncludeIterateFlag(true);
  // The flag is read as the walk moves on; the first member was already chosen.
  std::vector<std::string> names = Names(it);
  // The default walk ends at "secret"; "scratch" follows only with the flag set.
  EXPECT_EQ(names.back(), "scratch");
}

TEST(MemberIterator, NullObjectIsAtItsEnd) {
  VellMemberIterator it(static_cast<IRoot*>(nullptr));
  EXPECT_TRUE(it.Eof());
  EXPECT_EQ(it.GetClassInfo(), nullptr);
  EXPECT_EQ(it.GetVar(), nullptr);
  EXPECT_FALSE(it.Advance(1));
}

TEST(MemberIterator, AdvancePastTheEnd) {
  VellMemberIterator it(VellZooAnimal::ClassType_());
  // Two steps from "legs" pass "weight" and land on "name".
  ASSERT_TRUE(it.Advance(2));
  EXPECT_STREQ(it.GetVarEntry()->name, "name");
  EXPECT_FALSE(it.Advance(3));  // two remain
  EXPECT_TRUE(it.Eof());

  VellTestCapture capture;
  EXPECT_EQ(it.GetVarEntryChecked(), nullptr);
  EXPECT_TRUE(capture.AssertedWith("!Eof()"));
}

TEST(MemberIterator, GetVarMapsThroughParentParts) {
  VellZooLionObject* lion = VellNew<VellZooLionObject>();
  VellZooLionObject* other = VellNew<VellZooLionObject>();
  VellMemberIterator it(lion->GetRoot());
  EXPECT_EQ(lion->GetLockCount(), 2);  // the iterator holds a lock
  std::vector<void*> addresses;
  std::vector<void*> others;
  for (; !it.Eof(); ++it) {
    addresses.push_back(it.GetVar());
    // The current entry is applied to another object of the same class, without moving the
    // iterator.
    others.push_back(it.GetVar(other->GetRoot()));
  }
  const std::vector<void*> expected = {&lion->roars,   &lion->catName, &lion->whiskers,
                                       &lion->history, &lion->legs,    &lion->weight,
                                       &lion->name,    &lion->secret};
  EXPECT_EQ(addresses, expected);
  // Index 4 is the first member after the lion's own and the cat's three, so it lies in the animal
  // part.
  EXPECT_EQ(others[4], &other->legs);

  VellMemberIterator copy(lion->GetRoot());
  VellMemberIterator copied(copy);
  // One lock from creation and one for each of the three iterators; copying an iterator takes a
  // lock of its own.
  EXPECT_EQ(lion->GetLockCount(), 4);
  other->Unlock();
  // This gives up only the creation lock: the count goes from 4 to 3, and the iterators still hold
  // the lion until they go out of scope.
  lion->Unlock();
}

TEST(MemberIterator, CompareRemainingSkipsMembersEqualToTheDefaults) {
  VellZooCatObject* cat = VellNew<VellZooCatObject>();
  VellZooCatObject* defaults = VellNew<VellZooCatObject>();
  {
    VellMemberIterator it(cat->GetRoot());
    // Without defaults nothing counts as equal, so the iterator stays on the first member.
    EXPECT_EQ(it.CompareRemaining(nullptr), 0);
    // The double array never compares equal.
    EXPECT_EQ(it.CompareRemaining(defaults->GetRoot()), 2);
    EXPECT_STREQ(it.GetVarEntry()->name, "history");
    // The step by hand is needed: "history" never compares equal, so another call from here would
    // stop on it again and return 0.
    ++it;
    // "legs", "weight", "name" and "secret" are all equal, which takes the walk to its end.
    EXPECT_EQ(it.CompareRemaining(defaults->GetRoot()), 4);
    EXPECT_TRUE(it.Eof());
  }
  {
    cat->weight = 2.0f;
    defaults->whiskers[3] = 4.0000001f;  // within the float tolerance
    VellMemberIterator it(cat->GetRoot());
    EXPECT_EQ(it.CompareRemaining(defaults->GetRoot()), 2);
    ++it;
    EXPECT_EQ(it.CompareRemaining(defaults->GetRoot()), 1);  // legs equal, weight differs
    EXPECT_STREQ(it.GetVarEntry()->name, "weight");
  }
  // The iterators ended with their blocks, so only the creation locks are left to release.
  defaults->Unlock();
  cat->Unlock();
}

}  // namespace
