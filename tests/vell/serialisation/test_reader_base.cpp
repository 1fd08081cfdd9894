// The reader base through a reader of whitespace-free tokens: each typed read takes the next
// token, so a case spells out exactly which reads the member handlers ask for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "IRootReader.h"
#include "serialisation_zoo.h"

namespace {

// Drives the member handling of the reader base from a flat list of tokens and checks values,
// failures and notifications. ReadIRootClass takes a class name and hands over to ReadMembers,
// which passes each member name to the base's HandleProperty; that looks the member up and calls
// back the typed read for it, and reads of objects recurse. The reads share one position, m_next,
// so tokens must stand in exactly the order the handlers ask for them. Tests read a whole ZooAll
// through ReadZooAll or call HandleProperty for one member, in which case the tokens start at its
// value.
class TokenReader : public IRootReaderBase {
 public:
  explicit TokenReader(std::vector<std::string> tokens) : m_tokens(std::move(tokens)) {}

  void ReadDouble(double& out) override { out = std::stod(Next()); }
  void ReadFloat(float& out) override { out = std::stof(Next()); }
  void ReadBool(bool& out) override { out = Next() == "1"; }
  void ReadUInt8(uint8_t& out) override { out = static_cast<uint8_t>(std::stoi(Next())); }
  void ReadInt16(int16_t& out) override { out = static_cast<int16_t>(std::stoi(Next())); }
  void ReadInt32(int32_t& out) override { out = std::stoi(Next()); }
  void ReadUInt32(uint32_t& out) override { out = static_cast<uint32_t>(std::stoul(Next())); }
  void ReadInt64(int64_t& out) override { out = std::stoll(Next()); }
  // The pointer goes into m_text and lasts until the next text read. The token "<null>" stands for
  // a null text, unlike an empty token, which gives an empty text.
  const char* ReadString() override {
    m_text = Next();
    return m_text == "<null>" ? nullptr : m_text.c_str();
  }
  // Widens character by character, which suits the plain ASCII tokens used here. Whether the text
  // was null is decided by ReadString's result, since m_wide is filled either way.
  const wchar_t* ReadWString() override {
    const char* text = ReadString();
    m_wide.assign(m_text.begin(), m_text.end());
    return text ? m_wide.c_str() : nullptr;
  }
  // The object supplies the memory: the bytes are copied into the block it allocates and handed
  // back by CommitBlock with the same name and size.
  void ReadBinaryBlock(ICustomPersist* object, const char* name) override {
    const std::string bytes = Next();
    void* buffer = object->AllocateBlock(name, static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    object->CommitBlock(name, buffer, static_cast<uint32_t>(bytes.size()));
  }
  // The count comes from the member, not from a token, so vec takes four tokens and no length.
  void ReadFloatArray(float* destination, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) ReadFloat(destination[i]);
  }
  void ReadList(IList* list) override {
    list->Remove(-1);
    int32_t count = 0;
    ReadInt32(count);
    for (int32_t i = 0; i < count; ++i) {
      VellSmartPtr<IRoot> item = VellSmartPtr<IRoot>::Adopt(ReadIRootClass());
      // A null item uses up its place in the count but is not appended: three items with a null in
      // the middle give a list of two.
      if (item) list->Append(item.get());
    }
  }
  void ReadDict(IVellDict* dict) override {
    int32_t count = 0;
    ReadInt32(count);
    for (int32_t i = 0; i < count; ++i) {
      const std::string key = Next();
      VellSmartPtr<IRoot> item = VellSmartPtr<IRoot>::Adopt(ReadIRootClass());
      // A key whose object is null is read and then left out of the dictionary.
      if (item) dict->Set(key.c_str(), item.get());
    }
  }
  // Takes the count alone and sizes the list; the elements have no tokens.
  void ReadStructureList(IVellStructureList* list) override {
    int32_t count = 0;
    ReadInt32(count);
    list->Resize(count);
  }
  // For an object that is part of its owner and already exists, so no class name comes before its
  // members.
  void ReadIRoot(IRoot* existing) override { ReadMembers(existing); }
  // "null", or a class name followed by member names and values up to "end".
  IRoot* ReadIRootClass() override {
    const std::string name = Next();
    if (name == "null") return nullptr;
    // The smart pointer releases the half-read object when a member throws; Detach passes its
    // reference to the caller on success.
    VellSmartPtr<IRoot> object = MakeObject(name.c_str());
    if (!object) throw IRootReaderException("no class " + name);
    ReadMembers(object.get());
    return object.Detach();
  }

  bool AtEnd() const { return m_next == m_tokens.size(); }

 private:
  std::string Next() {
    if (m_next == m_tokens.size()) throw IRootReaderException("Reading out of bounds");
    return m_tokens[m_next++];
  }
  void ReadMembers(IRoot* object) {
    // An object with IInitialize gets no notify target, so its members are set without being
    // reported one by one.
    VellQueried<IInitialize> initialize{object};
    VellQueried<INotify> notify{initialize ? nullptr : object};
    // A nested object takes its own "end" inside HandleProperty, so the "end" seen here is this
    // object's.
    for (std::string name = Next(); name != "end"; name = Next())
      HandleProperty(name.c_str(), object, notify.get());
  }

  std::vector<std::string> m_tokens;
  size_t m_next = 0;
  std::string m_text;
  std::wstring m_wide;
};

// Reads one member of a fresh ZooAll from the tokens (the member name first).
VellSmartPtr<IRoot> ReadZooAll(const std::vector<std::string>& memberTokens) {
  std::vector<std::string> tokens{"ZooAll"};
  tokens.insert(tokens.end(), memberTokens.begin(), memberTokens.end());
  tokens.push_back("end");
  TokenReader reader(tokens);
  VellSmartPtr<IRoot> object = VellSmartPtr<IRoot>::Adopt(reader.ReadIRootClass());
  // A handler that took too few tokens would leave some behind; one that took too many would have
  // thrown.
  EXPECT_TRUE(reader.AtEnd());
  return object;
}

class ReaderBase : public ::testing::Test {
 protected:
  void SetUp() override { RegisterZooOnce(); }
};

struct MemberCase {
  std::vector<std::string> tokens;
  std::function<void(ZooAll&)> check;
};

TEST_F(ReaderBase, EveryHandledCodeReadsItsValue) {
  // Several values would not survive a wrong width: -9000000000 needs more than 32 bits, 200 does
  // not fit a signed byte and -300 no byte at all.
  const MemberCase cases[] = {
      {{"i32", "-5"}, [](ZooAll& o) { EXPECT_EQ(o.i32, -5); }},
      {{"f32", "1.5"}, [](ZooAll& o) { EXPECT_EQ(o.f32, 1.5f); }},
      {{"f64", "2.25"}, [](ZooAll& o) { EXPECT_EQ(o.f64, 2.25); }},
      {{"flag", "1"}, [](ZooAll& o) { EXPECT_TRUE(o.flag); }},
      {{"inner", "innerInt", "9", "end"}, [](ZooAll& o) { EXPECT_EQ(o.inner.innerInt, 9); }},
      {{"ref", "ZooParent", "parentInt", "3", "end"},
       [](ZooAll& o) { EXPECT_EQ(PartOf<ZooParent>(o.ref)->parentInt, 3); }},
      {{"heapText", "abc"}, [](ZooAll& o) { EXPECT_STREQ(o.heapText, "abc"); }},
      {{"i64", "-9000000000"}, [](ZooAll& o) { EXPECT_EQ(o.i64, -9000000000LL); }},
      {{"heapText2", "def"}, [](ZooAll& o) { EXPECT_STREQ(o.heapText2, "def"); }},
      {{"heapWide", "wide"}, [](ZooAll& o) { EXPECT_STREQ(o.heapWide, L"wide"); }},
      {{"heapWide2", "wide2"}, [](ZooAll& o) { EXPECT_STREQ(o.heapWide2, L"wide2"); }},
      {{"vec", "1", "2", "3", "4"},
       [](ZooAll& o) {
         EXPECT_EQ(std::vector<float>(o.vec, o.vec + 4), (std::vector<float>{1, 2, 3, 4}));
       }},
      {{"text", "std"}, [](ZooAll& o) { EXPECT_EQ(o.text, "std"); }},
      {{"wide", "stdw"}, [](ZooAll& o) { EXPECT_EQ(o.wide, L"stdw"); }},
      {{"block", "bytes"},
       [](ZooAll& o) {
         EXPECT_EQ(std::string(o.blockBytes.begin(), o.blockBytes.end()), "bytes");
       }},
      {{"u8", "200"}, [](ZooAll& o) { EXPECT_EQ(o.u8, 200); }},
      {{"i16", "-300"}, [](ZooAll& o) { EXPECT_EQ(o.i16, -300); }},
      {{"shared", "pooled"},
       [](ZooAll& o) { EXPECT_EQ(o.shared.c_str(), VellAllocateSharedStringFromPool("pooled")); }},
      {{"list", "3", "ZooParent", "end", "null", "ZooInner", "end"},
       [](ZooAll& o) { EXPECT_EQ(o.list.Count(), 2); }},
      {{"dict", "2", "a", "ZooParent", "end", "b", "null"},
       [](ZooAll& o) {
         EXPECT_EQ(o.dict.Count(), 1);
         EXPECT_NE(o.dict.Get("a"), nullptr);
       }},
      {{"parentInt", "11"}, [](ZooAll& o) { EXPECT_EQ(o.parentInt, 11); }},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.tokens[0]);
    VellSmartPtr<IRoot> object = ReadZooAll(c.tokens);
    ASSERT_TRUE(object);
    c.check(*PartOf<ZooAll>(object.get()));
  }
}

TEST_F(ReaderBase, WeakReferencePointsAtTheObjectReadAndNullClearsIt) {
  VellSmartPtr<IRoot> owner = MakeObject("ZooAll");
  ZooAll& all = *PartOf<ZooAll>(owner.get());
  VellSmartPtr<IRoot> held = MakeObject("ZooParent");
  all.weak = held.get();
  TokenReader null({"null"});
  null.HandleProperty("weak", owner.get(), nullptr);
  EXPECT_EQ(all.weak.GetTarget(), nullptr);
  // Nothing but the reader held the new object, so the weak reference is cleared with it.
  TokenReader fresh({"ZooParent", "end"});
  fresh.HandleProperty("weak", owner.get(), nullptr);
  EXPECT_EQ(all.weak.GetTarget(), nullptr);
  EXPECT_EQ(held->GetLockCount(), 1);
}

struct FailureCase {
  std::vector<std::string> tokens;
  const char* text;
};

TEST_F(ReaderBase, FailuresCarryTheirTextAndThePathOfMemberNames) {
  // Each enclosing HandleProperty puts its member name in front as the exception passes. In the
  // last case i32 finds no token, and the text grows from "i32: Reading out of bounds" by innerRef
  // and then ref in front. An invalid attribute already names its member and gets no prefix for
  // it.
  const FailureCase cases[] = {
      {{"ZooAll", "nope", "1", "end"}, "Invalid attribute: nope"},
      {{"ZooAll", "notPersisted", "1", "end"}, "Invalid attribute: notPersisted"},
      {{"ZooBroken", "fixed", "x", "end"}, "Invalid attribute type: fixed"},
      {{"ZooDoubles", "doubles", "1", "2", "end"}, "Invalid attribute type: doubles"},
      {{"ZooWantsList", "listRef", "ZooParent", "end", "end"},
       "listRef: Incorrect type for member"},
      {{"ZooAll", "inner", "innerRef", "ZooBroken", "fixed", "x"},
       "inner: innerRef: Invalid attribute type: fixed"},
      {{"ZooAll", "ref", "ZooInner", "innerRef", "ZooAll", "i32"},
       "ref: innerRef: i32: Reading out of bounds"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.text);
    TokenReader reader(c.tokens);
    try {
      VellSmartPtr<IRoot>::Adopt(reader.ReadIRootClass());
      ADD_FAILURE() << "no failure";
    } catch (const IRootReaderException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(ReaderBase, OnlyAnUnknownNameIsAnInvalidAttributeException) {
  VellSmartPtr<IRoot> object = MakeObject("ZooAll");
  TokenReader reader({});
  EXPECT_THROW(reader.HandleProperty("nope", object.get(), nullptr), InvalidAttributeException);
  try {
    reader.HandleProperty("i32", object.get(), nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const IRootReaderException& e) {
    // The handler above catches derived types too, so the exact type is compared.
    EXPECT_EQ(typeid(e), typeid(IRootReaderException));
    EXPECT_STREQ(e.what(), "i32: Reading out of bounds");
  }
}

TEST_F(ReaderBase, ReferenceMemberReleasesItsPreviousObject) {
  VellSmartPtr<IRoot> owner = ReadZooAll({"ref", "ZooParent", "end"});
  ZooAll& all = *PartOf<ZooAll>(owner.get());
  VellSmartPtr<IRoot> previous(all.ref);
  // One reference is the member's, the other that of previous; afterwards only the latter is left.
  ASSERT_EQ(previous->GetLockCount(), 2);
  TokenReader reader({"null"});
  reader.HandleProperty("ref", owner.get(), nullptr);
  EXPECT_EQ(all.ref, nullptr);
  EXPECT_EQ(previous->GetLockCount(), 1);
  // A refused object leaves the member null.
  VellSmartPtr<IRoot> wants = MakeObject("ZooWantsList");
  // The object is read to its "end" first and refused only when it turns out not to fit the
  // member.
  TokenReader refused({"ZooParent", "end"});
  EXPECT_THROW(refused.HandleProperty("listRef", wants.get(), nullptr), IRootReaderException);
  EXPECT_EQ(PartOf<ZooWantsList>(wants.get())->listRef, nullptr);
}

TEST_F(ReaderBase, NullTextsClearHeapStringsAndKeepTheOthers) {
  VellSmartPtr<IRoot> owner =
      ReadZooAll({"heapText", "a", "heapWide", "b", "text", "c", "wide", "d", "shared", "e"});
  ZooAll& all = *PartOf<ZooAll>(owner.get());
  for (const char* name : {"heapText", "heapWide", "text", "wide", "shared"}) {
    TokenReader reader({"<null>"});
    reader.HandleProperty(name, owner.get(), nullptr);
  }
  EXPECT_EQ(all.heapText, nullptr);
  EXPECT_EQ(all.heapWide, nullptr);
  EXPECT_EQ(all.text, "c");
  EXPECT_EQ(all.wide, L"d");
  EXPECT_STREQ(all.shared.c_str(), "e");
}

TEST_F(ReaderBase, NotifyTargetHearsOfFlaggedMembersUnlessTheObjectInitialises) {
  VellSmartPtr<IRoot> all = ReadZooAll({"i32", "1", "f32", "2", "heapText", "x"});
  ZooAll& zoo = *PartOf<ZooAll>(all.get());
  // f32 is read as well but not flagged, so it is missing here; the others appear in the order
  // read.
  EXPECT_EQ(zoo.changed, (std::vector<void*>{&zoo.i32, &zoo.heapText}));

  TokenReader reader({"ZooInit", "value", "4", "end"});
  VellSmartPtr<IRoot> init = VellSmartPtr<IRoot>::Adopt(reader.ReadIRootClass());
  EXPECT_EQ(PartOf<ZooInit>(init.get())->value, 4);
  EXPECT_EQ(PartOf<ZooInit>(init.get())->notified, 0);
}

TEST_F(ReaderBase, FindEntryAddsTheParentPartOffset) {
  TokenReader reader({});
  int32_t partOffset = 0;
  const Ve::VarEntry* entry = reader.FindEntry("parentInt", ZooAll::ClassType_(), partOffset);
  ASSERT_NE(entry, nullptr);
  // parentInt lies in the parent part, so the caller needs this offset besides the entry to reach
  // the field.
  EXPECT_EQ(partOffset, static_cast<int32_t>(ZooAll::ClassType_()->parentOffset));
  partOffset = 0;
  EXPECT_EQ(reader.FindEntry("notPersisted", ZooAll::ClassType_(), partOffset), nullptr);
  // Names are compared with case: Parentint is not parentInt.
  EXPECT_EQ(reader.FindEntry("Parentint", ZooAll::ClassType_(), partOffset), nullptr);
}

TEST_F(ReaderBase, HandlerTableHasExactlyTheHandledCodes) {
  const std::vector<int32_t> handled{1,  2,  3,  4,  5,  6,  8,  9,  12,
                                     13, 14, 15, 21, 23, 24, 31, 32, 34};
  // The range includes -1 and kVarTypeCount itself, so codes just outside the table must give null
  // too.
  for (int32_t code = -1; code <= Ve::kVarTypeCount; ++code) {
    const bool expected = std::find(handled.begin(), handled.end(), code) != handled.end();
    EXPECT_EQ(VellGetPropertyHandler(code) != nullptr, expected) << code;
  }
}

}  // namespace
