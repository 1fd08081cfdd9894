// The writer base through a writer that records each typed write as text, so a case shows
// which members are walked, in which order, and which write each value takes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "IRootReader.h"
#include "IRootWriter.h"
#include "IVellObjectProxy.h"
#include "serialisation_zoo.h"

namespace {

// Checks the walk that the writer base makes over an object's members by recording each typed
// write as text. WriteObject starts with WriteReference, which numbers the object and, on first
// sight, passes it to WriteIRootClass; that calls the base's WriteMembers, which calls back the
// typed writes and so recurses through references, lists and contained objects. The recorded text
// therefore shows order, type and nesting at once, for instance #1{ZooInner innerInt=i4}. The
// fixture keeps one writer, whose text and object numbers start anew with each WriteObject.
class RecordingWriter : public IRootWriter {
  VELL_CLASS(RecordingWriter, IRootWriter)

 public:
  std::string out;

  std::string WriteObject(IRoot* object, IVellStream*) override {
    out.clear();
    m_ids.clear();
    WriteReference(object);
    // The text is found only in out; what is returned is the error the base noted during the walk,
    // empty when there was none.
    return TakeWriteResult();
  }
  void WriteMemberName(const char* name) override { out += std::string(" ") + name + "="; }
  void WriteBool(uint8_t v) override { out += "b" + std::to_string(v); }
  void WriteInt16(int16_t v) override { out += "s" + std::to_string(v); }
  void WriteInt32(int32_t v) override { out += "i" + std::to_string(v); }
  void WriteInt64(int64_t v) override { out += "l" + std::to_string(v); }
  void WriteFloat(float v) override { out += "f" + std::to_string(v); }
  void WriteFloatArray(const float*, uint32_t count) override {
    out += "floats" + std::to_string(count);
  }
  void WriteBinaryBlock(ICustomPersist* object, const char* name) override {
    const void* data = nullptr;
    uint32_t size = 0;
    object->GetBlock(name, &data, &size);
    // The name is written here and not by the base, so a member whose object has no block
    // interface leaves not even a name behind.
    WriteMemberName(name);
    out += "block" + std::to_string(size);
    object->ReleaseBlock(data);
  }
  void WriteDouble(double v) override { out += "d" + std::to_string(v); }
  void WriteWString(const wchar_t* text) override {
    out += "w'" + (text ? std::string(text, text + std::wcslen(text)) : "<null>") + "'";
  }
  void WriteString(const char* text) override {
    out += "'" + std::string(text ? text : "<null>") + "'";
  }
  void WriteReference(IRoot* object) override {
    if (!object) {
      out += "null";
      return;
    }
    // Keyed by root, so pointers to different parts of an object share one number. emplace leaves
    // an existing entry alone, and numbers run from 1 in the order first met. The entry is made
    // before the members are written, so a cycle ends in a number instead of recursing.
    auto [it, added] = m_ids.emplace(object->GetRoot(), m_ids.size() + 1);
    out += "#" + std::to_string(it->second);
    if (added) WriteIRootClass(object, nullptr);
  }
  // Contained objects come here without WriteReference, so they show a class name but no number.
  void WriteIRootClass(IRoot* object, IRoot* defaults) override {
    out += std::string("{") + object->ClassType()->clsid->GetName();
    WriteMembers(object, defaults);
    out += "}";
  }
  void BeginList(uint32_t count) override { out += "[" + std::to_string(count); }
  void EndList(uint32_t) override { out += "]"; }
  void WriteStructureList(IVellStructureList* list) override {
    out += "structures" + std::to_string(list->Count());
  }

 private:
  std::map<IRoot*, size_t> m_ids;
};

VELL_DEFINE_CLASS(RecordingWriter, "zoo", "RecordingWriter", "") {
  c.Parent<IRootWriter>();
}

class WriterBase : public ::testing::Test {
 protected:
  void SetUp() override { RegisterZooOnce(); }
  // Returns the recorded text and leaves the writer's error in m_result, so a test can check both.
  std::string Write(IRoot* object) {
    m_result = m_writer.WriteObject(object, nullptr);
    return m_writer.out;
  }
  RootNoLock<RecordingWriter> m_writer;
  std::string m_result;
};

TEST_F(WriterBase, OnlyMembersDifferingFromAFreshInstanceAreWrittenDerivedFirst) {
  VellSmartPtr<IRoot> parent = MakeObject("ZooParent");
  EXPECT_EQ(Write(parent.get()), "#1{ZooParent}");
  // Contained objects, weak references and byte blocks never compare equal: always written.
  VellSmartPtr<IRoot> object = MakeObject("ZooAll");
  EXPECT_EQ(Write(object.get()), "#1{ZooAll inner={ZooInner} weak=null block=block0}");
  ZooAll& all = *PartOf<ZooAll>(object.get());
  // Set first but written last, because the parent's members follow those of the class itself.
  all.parentInt = 1;
  all.f32 = 2;  // between members still at their defaults
  all.u8 = 3;
  all.inner.innerInt = 4;
  EXPECT_EQ(Write(object.get()),
            "#1{ZooAll f32=f2.000000 inner={ZooInner innerInt=i4} weak=null block=block0 u8=b3 "
            "parentInt=i1}");
  EXPECT_EQ(m_result, "");
}

TEST_F(WriterBase, ContainersAreComparedObjectByObjectAmongObjectsOfOneClass) {
  VellSmartPtr<IRoot> root = MakeObject("ZooAll");
  VellSmartPtr<IRoot> empty = MakeObject("ZooAll");
  VellSmartPtr<IRoot> filled = MakeObject("ZooAll");
  VellSmartPtr<IRoot> shared = MakeObject("ZooParent");
  PartOf<ZooAll>(filled.get())->dict.Set("k", shared.get());
  PartOf<ZooAll>(filled.get())->list.Append(shared.get());
  // The empty object appears twice: the second time only #2 is written. Within the filled one, the
  // shared ZooParent is written in full in the list and is only #4 in the dictionary.
  for (IRoot* item : {empty.get(), filled.get(), empty.get()})
    PartOf<ZooAll>(root.get())->list.Append(item);
  // Each object's own containers decide: the empty ones are left out, the filled ones written.
  EXPECT_EQ(Write(root.get()),
            "#1{ZooAll inner={ZooInner} weak=null block=block0 list=[3"
            "#2{ZooAll inner={ZooInner} weak=null block=block0}"
            "#3{ZooAll inner={ZooInner} weak=null block=block0 list=[1#4{ZooParent}] dict=[1'k'#4]}"
            "#2]}");
}

TEST_F(WriterBase, EveryCodeTakesItsTypedWrite) {
  VellSmartPtr<IRoot> object = MakeObject("ZooAll");
  ZooAll& all = *PartOf<ZooAll>(object.get());
  VellSmartPtr<IRoot> shared = MakeObject("ZooParent");
  all.i32 = 1;
  all.f64 = 0.5;
  all.flag = true;
  // ref owns a reference, so it is given one of its own while shared keeps the first.
  all.ref = shared.CopyOut();
  all.heapText = ZORStrDupWithTracking("h", "test", __FILE__, __LINE__);
  all.i64 = 1LL << 40;
  all.heapWide = ZORWStrDupWithTracking(L"hw", "test", __FILE__, __LINE__);
  all.vec[0] = 1;
  all.weak = shared.get();
  all.text = "t";
  all.wide = L"w";
  all.blockBytes = {1, 2, 3};
  all.i16 = -2;
  all.shared = VellSharedStringT<char>("p");
  all.list.Append(shared.get());
  all.dict.Set("k", shared.get());
  EXPECT_EQ(
      Write(object.get()),
      "#1{ZooAll i32=i1 f64=d0.500000 flag=b1 inner={ZooInner} ref=#2{ZooParent} heapText='h' "
      "i64=l1099511627776 heapWide=w'hw' vec=floats4 weak=#2 text='t' wide=w'w' "
      "block=block3 i16=s-2 shared='p' list=[1#2] dict=[1'k'#2]}");
}

TEST_F(WriterBase, ByteBlockWithoutItsInterfaceLeavesNoTraceAndTheErrorMarkerEndsTheWalk) {
  VellSmartPtr<IRoot> object = MakeObject("ZooBroken");
  ZooBroken& broken = *PartOf<ZooBroken>(object.get());
  broken.before = 1;
  broken.fixed[0] = 'y';
  // Never written: the walk stops at fixed, so only before and the marker text appear.
  broken.after = 2;
  EXPECT_EQ(Write(object.get()), "#1{ZooBroken before=i1 fixed='Error'}");
  EXPECT_EQ(m_result, "Writer writing member 'fixed' of class zoo.ZooBroken");

  VellSmartPtr<IRoot> doubles = MakeObject("ZooDoubles");
  PartOf<ZooDoubles>(doubles.get())->doubles[0] = 1;
  EXPECT_EQ(Write(doubles.get()), "#1{ZooDoubles doubles='Error'}");
  EXPECT_EQ(m_result, "Writer writing member 'doubles' of class zoo.ZooDoubles");
}

TEST_F(WriterBase, WithoutSkippingDefaultsEveryMemberIsWritten) {
  m_writer.skipDefaults = false;
  VellSmartPtr<IRoot> object = MakeObject("ZooInner");
  EXPECT_EQ(Write(object.get()), "#1{ZooInner innerInt=i0 innerRef=null}");
}

// Counts the creations a proxy asks for.
class CountingBuilder : public IVellObjectBuilder {
  VELL_CLASS(CountingBuilder, IVellObjectBuilder)

 public:
  int32_t creations = 0;
  IRoot* CreateObjectWithYield(int32_t marker, IRoot* requester) override {
    return CreateObject(marker, requester);
  }
  IRoot* CreateObject(int32_t, IRoot*) override {
    ++creations;
    return MakeObject("ZooParent").Detach();
  }
  void NotifyDestroy(int32_t, IRoot*) override {}
  void NotifySelected(int32_t, IRoot*) override {}
  std::string GetLastError() override { return {}; }
};

VELL_DEFINE_CLASS(CountingBuilder, "zoo", "CountingBuilder", "") {
  c.Interface<IVellObjectBuilder>();
}

TEST_F(WriterBase, ProxyIsAskedForItsObjectBeforeItsMembersAreWritten) {
  RootNoLock<CountingBuilder> builder;
  VellSmartPtr<IVellObjectProxy> proxy = MakeObject<IVellObjectProxy>("VellObjectProxy");
  ASSERT_TRUE(proxy);
  // The proxy has no object yet. Asked only after the comparison with defaults, its null would
  // look like a default and be left out.
  proxy->SetBuilder(&builder, 3);
  EXPECT_EQ(Write(proxy.get()), "#1{VellObjectProxy object=#2{ZooParent}}");
  EXPECT_EQ(builder.creations, 1);
  // Without its builder the proxy cannot fetch the object again, so the null object set next stays
  // a default and is left out.
  proxy->SetBuilder(nullptr, 0);
  proxy->SetObject(nullptr);
  EXPECT_EQ(Write(proxy.get()), "#1{VellObjectProxy}");
}

TEST_F(WriterBase, NestingBeyondTheLimitIsRefused) {
  VellSmartPtr<IRoot> top = MakeObject("ZooInit");
  IRoot* last = top.get();
  // Together with top this makes 4001 objects, one more than the limit; unlinking the second below
  // leaves 4000.
  for (int32_t depth = 1; depth <= 4000; ++depth) {
    VellSmartPtr<IRoot> next = MakeObject("ZooInit");
    // The link takes its own reference; the local one ends with each round, and last stays valid
    // through the chain.
    PartOf<ZooInit>(last)->next = next.get();
    last = next.get();
  }
  Write(top.get());
  EXPECT_EQ(m_result, "Objects are nested more than 4000 levels deep");
  // One level less is written whole.
  PartOf<ZooInit>(top.get())->next = PartOf<ZooInit>(PartOf<ZooInit>(top.get())->next.get())->next;
  Write(top.get());
  EXPECT_EQ(m_result, "");
  // Released level by level from the bottom, so the chain's destruction does not recurse deep.
  std::vector<VellSmartPtr<IRoot>> chain;
  // The vector holds a reference to each object, so none goes away while the links are cut; each
  // then has no next left to release.
  for (IRoot* o = top.get(); o; o = PartOf<ZooInit>(o)->next.get()) chain.emplace_back(o);
  for (auto& o : chain) PartOf<ZooInit>(o.get())->next = nullptr;
}

}  // namespace
