// The recycler's bookkeeping faults: a death notice for an object it never handed out is
// reported and changes nothing.
#include <gtest/gtest.h>

#include "resource_test_support.h"
#include "resources/VellObjectRecycler.h"

namespace {

class Stranger : public IRoot {
  VELL_CLASS(Stranger, IRoot)
};

}  // namespace

VELL_DEFINE_CLASS(Stranger, "tests", "Stranger", "") {}

namespace {

using StrangerObject = RootRefLockWR<Stranger>;

TEST(ObjectRecyclerTest, ANoticeForAnObjectNotOnRecordIsReportedAndChangesNothing) {
  RootNoLock<VellObjectRecycler> recycler;
  StrangerObject* stranger = VellNew<StrangerObject>();
  void* weak = nullptr;
  ASSERT_TRUE(stranger->QueryInterface(IWeakObject::IID(), &weak, VELLQI_SILENT));
  {
    LogCapture log(ZOR::LOGTYPE_ERR);
    recycler.Clear(static_cast<IWeakObject*>(weak));
    EXPECT_TRUE(
        log.Contains("ObjectRecycler got a notification for an object that is not on record"));
  }
  size_t entries = 0;
  recycler.ForEachEntry([&](const VellObjectRecycler::Entry&) { ++entries; });
  EXPECT_EQ(entries, 0u);
  static_cast<IWeakObject*>(weak)->Unlock();
  stranger->Unlock();
}

}  // namespace
