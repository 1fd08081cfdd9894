// Black files: round trips of every member kind, the exact bytes of small graphs, sharing and
// cycles, proxies built later from their markers, and every failure text.
#include <gtest/gtest.h>

#include <random>

#include "IVellObjectProxy.h"
#include "black_test_support.h"

namespace {

// The tests make their objects by class name, so SetUp registers the classes before each body
// runs.
class Black : public ::testing::Test {
 protected:
  void SetUp() override { RegisterZooOnce(); }
};

// A ZooAll with every member away from its default; shared is referenced three times.
VellSmartPtr<IRoot> FilledZoo(VellSmartPtr<IRoot>& shared) {
  VellSmartPtr<IRoot> object = MakeObject("ZooAll");
  ZooAll& all = *PartOf<ZooAll>(object.get());
  shared = MakeObject("ZooParent");
  PartOf<ZooParent>(shared.get())->parentInt = 99;
  all.parentInt = 1;
  all.i32 = -2;
  all.f32 = 3.5f;
  all.f64 = -4.25;
  all.flag = true;
  all.inner.innerInt = 5;
  all.ref = shared.CopyOut();
  all.heapText = ZORStrDupWithTracking("heap", "test", __FILE__, __LINE__);
  all.i64 = -(1LL << 40);
  all.heapText2 = ZORStrDupWithTracking("heap2", "test", __FILE__, __LINE__);
  all.heapWide = ZORWStrDupWithTracking(L"w\U0001F600", "test", __FILE__, __LINE__);
  // \xDC80 is half of a surrogate pair standing alone, not valid text, yet it must come back
  // unchanged. The 'l' after it ends the hex escape; a letter from a to f would be taken into the
  // number.
  all.heapWide2 = ZORWStrDupWithTracking(L"\xDC80lone", "test", __FILE__, __LINE__);
  for (int i = 0; i < 4; ++i) all.vec[i] = static_cast<float>(i) + 0.5f;
  all.weak = shared.get();
  all.text = "standard";
  all.wide = L"wide\U00010437";
  all.blockBytes = {0, 1, 2, 255};
  all.u8 = 200;
  all.i16 = -30000;
  all.shared = VellSharedStringT<char>("pooled");
  all.list.Append(shared.get());
  all.list.Append(MakeObject("ZooInner").get());
  all.dict.Set("key", shared.get());
  // element is a local, so Append must take its own copy for the list to stay valid after the
  // return.
  VellTestMixedStructure element{};
  element.value = 1.5f;
  element.strings[0] = VellSharedStringT<char>("first");
  element.strings[1] = VellSharedStringT<char>("standard");
  all.structures.Append(&element);
  return object;
}

TEST_F(Black, EveryMemberKindRoundTripsAndSharingIsKept) {
  VellSmartPtr<IRoot> shared;
  VellSmartPtr<IRoot> object = FilledZoo(shared);
  const std::string bytes = WriteBlack(object.get());
  std::string error;
  VellSmartPtr<IRoot> back = ReadBlack(bytes, &error);
  ASSERT_TRUE(back) << error;
  ZooAll& a = *PartOf<ZooAll>(back.get());
  EXPECT_EQ(a.parentInt, 1);
  EXPECT_EQ(a.i32, -2);
  EXPECT_EQ(a.f32, 3.5f);
  EXPECT_EQ(a.f64, -4.25);
  EXPECT_TRUE(a.flag);
  EXPECT_EQ(a.inner.innerInt, 5);
  ASSERT_NE(a.ref, nullptr);
  EXPECT_EQ(PartOf<ZooParent>(a.ref)->parentInt, 99);
  EXPECT_STREQ(a.heapText, "heap");
  EXPECT_EQ(a.i64, -(1LL << 40));
  EXPECT_STREQ(a.heapText2, "heap2");
  EXPECT_STREQ(a.heapWide, L"w\U0001F600");
  EXPECT_STREQ(a.heapWide2, L"\xDC80lone");
  EXPECT_EQ(a.vec[3], 3.5f);
  // Sharing is proved by address: weak, the list's first item and the dict's entry must lead to
  // the object ref holds, not to equal copies.
  EXPECT_EQ(a.weak.GetTarget(), a.ref->GetRoot());
  EXPECT_EQ(a.text, "standard");
  EXPECT_EQ(a.wide, L"wide\U00010437");
  EXPECT_EQ(a.blockBytes, (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(a.u8, 200);
  EXPECT_EQ(a.i16, -30000);
  EXPECT_STREQ(a.shared.c_str(), "pooled");
  ASSERT_EQ(a.list.Count(), 2);
  EXPECT_EQ(a.list.GetAt(0)->GetRoot(), a.ref->GetRoot());
  EXPECT_EQ(a.dict.Get("key")->GetRoot(), a.ref->GetRoot());
  ASSERT_EQ(a.structures.Count(), 1);
  auto* element = static_cast<VellTestMixedStructure*>(a.structures.GetAt(0));
  EXPECT_EQ(element->value, 1.5f);
  // These compare pointers, not characters: a string read back has to be the pool's own copy, so
  // asking the pool for the same text gives the same address.
  EXPECT_EQ(element->strings[0].c_str(), VellAllocateSharedStringFromPool("first"));
  EXPECT_EQ(element->strings[1].c_str(), VellAllocateSharedStringFromPool("standard"));
  // Writing the graph read back gives the same bytes; so does writing the first one again.
  EXPECT_EQ(WriteBlack(back.get()), bytes);
  EXPECT_EQ(WriteBlack(object.get()), bytes);
}

TEST_F(Black, SmallGraphsHaveTheirExactBytes) {
  // The 24 bytes: magic, version and the string table's size take 4 each, its count 2, the wide
  // table's size 4 and count 2, then the null root's id 4.
  const std::string nullRoot = BlackHeader({}).u32(0).b;
  ASSERT_EQ(nullRoot.size(), 24u);
  EXPECT_EQ(WriteBlack(nullptr), nullRoot);
  // Starting from "x" shows that the text is set to empty. A null root gives no object but is not
  // a failure, so callers must look at the text to tell the two apart.
  std::string error = "x";
  EXPECT_FALSE(ReadBlack(nullRoot, &error));
  EXPECT_EQ(error, "");

  VellSmartPtr<IRoot> parent = MakeObject("ZooParent");
  // A member still at its default is left out, so the body holds just the class index. Once
  // parentInt is 3, further down, the body gains the member's name index and its value, and the
  // name joins the table.
  EXPECT_EQ(WriteBlack(parent.get()), BlackHeader({"ZooParent"}).u32(1).add(Body(0, "")).b);
  // A contained object's body has no id; a byte block is its length and bytes.
  VellSmartPtr<IRoot> all = MakeObject("ZooAll");
  PartOf<ZooAll>(all.get())->blockBytes = {9, 8};
  // Each u16 that names something is a position in the string table: 1 is inner, whose body has
  // class 2, ZooInner; 3 is weak with a null id; 4 is block with length 2 and the bytes 9 and 8.
  // inner and weak appear though nothing set them.
  const std::string members =
      Bytes().u16(1).add(Body(2, "")).u16(3).u32(0).u16(4).u32(2).u8(9).u8(8).b;
  EXPECT_EQ(
      WriteBlack(all.get()),
      BlackHeader({"ZooAll", "inner", "ZooInner", "weak", "block"}).u32(1).add(Body(0, members)).b);
  PartOf<ZooParent>(parent.get())->parentInt = 3;
  EXPECT_EQ(WriteBlack(parent.get()),
            BlackHeader({"ZooParent", "parentInt"}).u32(1).add(Body(0, Bytes().u16(1).u32(3).b)).b);
}

TEST_F(Black, StructureBytesNoFieldCoversAreZeroAndTheListKeepsItsStrings) {
  VellSmartPtr<IRoot> object = MakeObject("ZooAll");
  ZooAll& all = *PartOf<ZooAll>(object.get());
  VellTestMixedStructure element;
  // Fills the gap between value and the strings with bytes that are easy to spot, so a raw copy of
  // the structure would show up in the file.
  std::memset(static_cast<void*>(&element), 0xAB, sizeof(element));
  element.value = 2;
  // The 0xAB bytes are no valid string, so new ones are built in place; an assignment would have
  // to work on the broken old value.
  new (&element.strings[0]) VellSharedStringT<char>("s");
  new (&element.strings[1]) VellSharedStringT<char>("t");
  all.structures.Append(&element);
  RootNoLock<BlackWriter> writer;
  VellSmartPtr<IVellMemStream> stream = NewMemStream();
  EXPECT_EQ(writer.WriteObject(object.get(), stream.get()), "");
  const std::vector<std::string>& texts = writer.GetStringTable();
  auto indexOf = [&texts](const char* text) {
    return static_cast<uint16_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
  };
  const std::string zeros(6, '\0');
  // The list is a count of 1, an element size of 24 and the element: 4 bytes of value, 4 of
  // padding, then two 8-byte slots, each a 2-byte string index and 6 zero bytes. 4 + 4 + 8 + 8 =
  // 24.
  const std::string expected = Bytes()
                                   .u32(1)
                                   .u16(24)
                                   .f32(2)
                                   .u32(0)
                                   .u16(indexOf("s"))
                                   .add(zeros)
                                   .u16(indexOf("t"))
                                   .add(zeros)
                                   .b;
  EXPECT_NE(BytesOf(stream.get()).find(expected), std::string::npos);
  auto* kept = static_cast<VellTestMixedStructure*>(all.structures.GetAt(0));
  EXPECT_STREQ(kept->strings[0].c_str(), "s");
}

// A graph that holds itself is written, but refused on reading: counting would never free it.
TEST_F(Black, ACycleIsRefused) {
  VellSmartPtr<IRoot> a = MakeObject("ZooInner");
  VellSmartPtr<IRoot> b = MakeObject("ZooInner");
  PartOf<ZooInner>(a.get())->innerRef = b.get();
  PartOf<ZooInner>(b.get())->innerRef = a.get();
  const std::string bytes = WriteBlack(a.get());
  // Breaks the ring by hand so that a and b do not keep each other alive after the test.
  PartOf<ZooInner>(a.get())->innerRef = nullptr;
  std::string error;
  EXPECT_FALSE(ReadBlack(bytes, &error));
  // a holds b, whose innerRef names a again while a is still being read. Each level puts its
  // member's name in front of the text, hence the two prefixes.
  EXPECT_EQ(error, "innerRef: innerRef: Invalid reference");
}

struct CraftedCase {
  const char* what;
  std::string bytes;
  const char* error;
};

TEST_F(Black, DamagedFilesFailWithTheirText) {
  // The cases name classes and members by position in this table: 0 ZooAll, 1 list, 2 structures,
  // 3 block, 4 nope, 5 VellObjectProxy, 6 object, 7 i32, 8 ZooParent. Inserting a name changes
  // what they mean; a new one belongs at the end.
  const std::string zooAll = BlackHeader({"ZooAll", "list", "structures", "block", "nope",
                                          "VellObjectProxy", "object", "i32", "ZooParent"})
                                 .b;
  auto file = [&](const std::string& objects) { return zooAll + objects; };
  // "fewer strings than counted" has a right size, as 2 bytes of count plus "a" and its terminator
  // make 4, but it counts 2 strings. "value past its body" gives a length of 4, just the class
  // index and name, so the i32 lies in the file but outside the body; its text has no "i32: " in
  // front, unlike a value cut off by the file's end.
  const CraftedCase cases[] = {
      {"empty", "", "Invalid file"},
      {"magic", Bytes().u32(0xB1ACF11F).u32(1).b, "Invalid file"},
      {"version", Bytes().u32(0xB1ACF11E).u32(2).u32(2).u16(0).b, "Invalid file"},
      {"table shorter than its count", Bytes().u32(0xB1ACF11E).u32(1).u32(1).u16(0).b,
       "String table is invalid"},
      {"table longer than the file", Bytes().u32(0xB1ACF11E).u32(1).u32(99).u16(0).b,
       "String table is invalid"},
      {"fewer strings than counted", Bytes().u32(0xB1ACF11E).u32(1).u32(4).u16(2).text("a").b,
       "String table is invalid"},
      {"bytes after the last string",
       Bytes().u32(0xB1ACF11E).u32(1).u32(5).u16(1).text("a").u8(7).b, "String table is invalid"},
      {"unterminated string", Bytes().u32(0xB1ACF11E).u32(1).u32(3).u16(1).u8('a').b,
       "String table is invalid"},
      {"odd wide table", Bytes().u32(0xB1ACF11E).u32(1).u32(2).u16(0).u32(3).u16(0).u8(0).u32(0).b,
       "Wide string table is invalid"},
      {"no object stream", BlackHeader({}).b, "Reading out of bounds"},
      {"class index", BlackHeader({}).u32(1).add(Body(5, "")).b, "Invalid string index"},
      {"unknown class", file(Bytes().u32(1).add(Body(4, "")).b),
       "Failed to create an instance of nope"},
      {"unknown member", file(Bytes().u32(1).add(Body(0, Bytes().u16(4).b)).b),
       "Invalid attribute: nope"},
      {"body past the end", file(Bytes().u32(1).u32(100).u16(0).b), "Reading out of bounds"},
      {"value past the end", file(Bytes().u32(1).add(Body(0, Bytes().u16(7).u16(0).b)).b),
       "i32: Reading out of bounds"},
      {"value past its body", file(Bytes().u32(1).u32(4).u16(0).u16(7).u32(5).b),
       "Reading out of bounds"},
      {"undefined reference", file(Bytes().u32(2).add(Body(0, Bytes().u16(1).u32(1).u32(1).b)).b),
       "list: Invalid reference"},
      {"negative list count", file(Bytes().u32(1).add(Body(0, Bytes().u16(1).u32(0xFFFFFFFF).b)).b),
       "list: Reading out of bounds"},
      {"list count beyond the file",
       file(Bytes().u32(1).add(Body(0, Bytes().u16(1).u32(0x7FFFFFFF).b)).b),
       "list: Reading out of bounds"},
      {"element size",
       file(Bytes()
                .u32(1)
                .add(Body(0, Bytes().u16(2).u32(1).u16(20).add(std::string(20, '\0')).b))
                .b),
       "structures: Structure is not compatible with data in file"},
      {"element count",
       file(Bytes().u32(1).add(Body(0, Bytes().u16(2).u32(0x7FFFFFFF).u16(24).b)).b),
       "structures: Reading out of bounds"},
      {"negative element count",
       file(Bytes().u32(1).add(Body(0, Bytes().u16(2).u32(0xFFFFFFFF).u16(24).b)).b),
       "structures: Reading out of bounds"},
      {"structure string index",
       file(Bytes()
                .u32(1)
                .add(Body(
                    0,
                    Bytes()
                        .u16(2)
                        .u32(1)
                        .u16(24)
                        .u32(0)
                        .u32(0)
                        .u16(99)
                        .add(std::string(14, '\0'))
                        .b))
                .b),
       "structures: Invalid string index"},
      {"byte block of 4 GiB", file(Bytes().u32(1).add(Body(0, Bytes().u16(3).u32(0xFFFFFFFF).b)).b),
       "Reading out of bounds"},
      {"proxy member", file(Bytes().u32(1).add(Body(5, Bytes().u16(7).u32(0).b)).b),
       "Invalid property: i32"},
      {"proxied body past the proxy",
       file(Bytes().u32(1).add(Body(5, Bytes().u16(6).u32(2).u32(50).b)).b),
       "Reading out of bounds"},
  };
  for (const CraftedCase& c : cases) ReadBlack(c.bytes);  // the classes' one-time set-up
  // Taken after a first pass over the cases, so the difference shows what failed reads leave
  // behind and not what the classes allocate once.
  const uint64_t before = ZORMallocUsage();
  for (const CraftedCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(ReadBlack(c.bytes, &error));
    EXPECT_EQ(error, c.error);
  }
  // Counts of 2**31 - 1, -1 and 4 GiB were refused before anything grew; nothing is kept.
  EXPECT_EQ(ZORMallocUsage(), before);
}

TEST_F(Black, EveryTruncationAndManyMutationsGiveAnErrorOrAGraph) {
  VellSmartPtr<IRoot> shared;
  VellSmartPtr<IRoot> object = FilledZoo(shared);
  const std::string bytes = WriteBlack(object.get());
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::string error;
    VellSmartPtr<IRoot> back = ReadBlack(bytes.substr(0, size), &error);
    EXPECT_TRUE(back || !error.empty()) << size;
  }
  // A mutated id can point back at an object still being read: that is refused, so nothing
  // outlives the read (the leak checker sees every round).
  std::mt19937 random(19);
  // The fixed seed makes a failing round repeatable. The result is not checked, as a changed byte
  // may still give a valid file; the read just has to end without a crash or a leak.
  for (int round = 0; round < 5000; ++round) {
    std::string mutated = bytes;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i)
      mutated[random() % mutated.size()] = static_cast<char>(random() & 0xFF);
    VellSmartPtr<IRoot> back = ReadBlack(mutated);
  }
}

// Objects nested depth levels deep through ZooInit::next, crafted from the outside in.
std::string NestedFile(uint32_t depth) {
  Bytes file = BlackHeader({"ZooInit", "next"});
  // Each level: id, length, class index, member name, then the next level's record.
  const uint32_t perLevel = 4 + 4 + 2 + 2;
  for (uint32_t level = 0; level < depth; ++level) {
    // Outer records come first, so each length is worked out from the levels left. For depth 2,
    // level 0 has 12 + 4 = 16 bytes inside and a length of 20; level 1 has just the null id, 4,
    // and a length of 8. The length leaves out the id and itself.
    const uint32_t inner = (depth - level - 1) * perLevel + 4;  // the rest, ended by a null id
    file.u32(level + 1).u32(2 + 2 + inner).u16(0).u16(1);
  }
  file.u32(0);
  return file.b;
}

TEST_F(Black, ThousandLevelsReadAndDeeperThanTheLimitIsRefused) {
  std::string error;
  VellSmartPtr<IRoot> deep = ReadBlack(NestedFile(1000), &error);
  ASSERT_TRUE(deep) << error;
  EXPECT_EQ(ZooInit::ClassType_()->liveCount.load(), 1000);
  // Released from the bottom up, so the chain's destruction does not recurse 1,000 deep.
  std::vector<VellSmartPtr<IRoot>> chain;
  // Pins each object before a link is cut. With the links cut first, the rest of the chain could
  // be freed while the loop still walks it.
  for (IRoot* o = deep.get(); o; o = PartOf<ZooInit>(o)->next.get()) chain.emplace_back(o);
  for (auto& o : chain) PartOf<ZooInit>(o.get())->next = nullptr;
  chain.clear();
  deep = nullptr;
  EXPECT_FALSE(ReadBlack(NestedFile(100000), &error));
  std::string expected;
  // Each enclosing level adds its member's name on the way out, so the text has 4000 prefixes:
  // object 4001 is the one refused.
  for (int level = 0; level < 4000; ++level) expected += "next: ";
  EXPECT_EQ(error, expected + "Objects are nested more than 4000 levels deep");
  EXPECT_EQ(ZooInit::ClassType_()->liveCount.load(), 0);
}

TEST_F(Black, ACachedReaderMakesIndependentGraphs) {
  VellSmartPtr<IRoot> shared;
  VellSmartPtr<IRoot> object = FilledZoo(shared);
  HeldReader reader;
  VellSmartPtr<IVellMemStream> stream = StreamOf(WriteBlack(object.get()));
  ASSERT_TRUE(reader->ReadForCachingFromStream(stream.get()));
  VellSmartPtr<IRoot> first = VellSmartPtr<IRoot>::Adopt(reader->CreateObject(0, nullptr));
  VellSmartPtr<IRoot> second = VellSmartPtr<IRoot>::Adopt(reader->CreateObject(0, nullptr));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  EXPECT_NE(PartOf<ZooAll>(first.get())->ref, PartOf<ZooAll>(second.get())->ref);
  EXPECT_TRUE(reader->IsMemoryUsageKnown());
  EXPECT_GT(reader->GetMemoryUsage(), 4);
  EXPECT_FALSE(reader->CreateObject(-1, nullptr));
  EXPECT_EQ(reader->GetLastError(), "Invalid object marker");
  EXPECT_FALSE(reader->CreateObject(1, nullptr));
}

TEST_F(Black, IsBlackStreamReadsEightBytesEitherWay) {
  HeldReader reader;
  VellSmartPtr<IVellMemStream> yaml = StreamOf("object: {}\nname: x\n");
  EXPECT_FALSE(reader->IsBlackStream(yaml.get()));
  // The check moves the stream even when the answer is no, so a caller must rewind before reading
  // it as something else.
  EXPECT_EQ(yaml->GetPosition(), 8);
  VellSmartPtr<IVellMemStream> black = StreamOf(WriteBlack(nullptr));
  EXPECT_TRUE(reader->IsBlackStream(black.get()));
  EXPECT_EQ(black->GetPosition(), 8);
  // The first two bytes of 0xB1ACF11E in little-endian order: a right start, but too short to be
  // accepted.
  VellSmartPtr<IVellMemStream> shorter = StreamOf("\x1e\xf1");
  EXPECT_FALSE(reader->IsBlackStream(shorter.get()));
}

// The reference for members read in place: the base's handlers over typed reads that copy the
// same little-endian bytes and take texts by index, as the black encoding stores them.
class BytesReader : public IRootReaderBase {
 public:
  // texts plays the part of the file's string table, so a string index in bytes means a position
  // in it. Reading starts at the first byte and moves on with each Take.
  explicit BytesReader(std::string bytes, std::vector<std::string> texts = {})
      : m_bytes(std::move(bytes)), m_texts(std::move(texts)) {}

  void ReadDouble(double& out) override { Take(&out, sizeof(out)); }
  void ReadFloat(float& out) override { Take(&out, sizeof(out)); }
  // Goes through a byte because a bool holding 2 or 255 is not a valid value; anything but 0
  // becomes true.
  void ReadBool(bool& out) override {
    uint8_t byte = 0;
    Take(&byte, 1);
    out = byte != 0;
  }
  void ReadUInt8(uint8_t& out) override { Take(&out, sizeof(out)); }
  void ReadInt16(int16_t& out) override { Take(&out, sizeof(out)); }
  void ReadInt32(int32_t& out) override { Take(&out, sizeof(out)); }
  void ReadUInt32(uint32_t& out) override { Take(&out, sizeof(out)); }
  void ReadInt64(int64_t& out) override { Take(&out, sizeof(out)); }
  const char* ReadString() override {
    uint16_t index = 0;
    Take(&index, sizeof(index));
    if (index >= m_texts.size()) throw IRootReaderException("Invalid string index");
    return m_texts[index].c_str();
  }
  const wchar_t* ReadWString() override { throw IRootReaderException("not a scalar"); }
  void ReadBinaryBlock(ICustomPersist*, const char*) override {}
  void ReadFloatArray(float*, uint32_t) override {}
  void ReadList(IList*) override {}
  void ReadDict(IVellDict*) override {}
  void ReadStructureList(IVellStructureList*) override {}
  void ReadIRoot(IRoot*) override {}
  IRoot* ReadIRootClass() override { return nullptr; }

 private:
  void Take(void* out, size_t size) {
    // m_at is at most the size, so the subtraction cannot wrap, whereas m_at + size could. The
    // check comes before the copy, so a failed read leaves out and m_at as they were.
    if (size > m_bytes.size() - m_at) throw IRootReaderException("Reading out of bounds");
    std::memcpy(out, m_bytes.data() + m_at, size);
    m_at += size;
  }
  std::string m_bytes;
  std::vector<std::string> m_texts;
  size_t m_at = 0;
};

// The member's bytes in a ZooAll, or the error text.
std::string MemberBytes(IRoot* object, const char* name) {
  // FindEntry fills partOffset, which MemberAddress then needs, so the order matters. The entry is
  // used without a check: name must be a member the class has.
  int32_t partOffset = 0;
  BytesReader finder{""};
  const Ve::VarEntry* entry = finder.FindEntry(name, object->ClassType(), partOffset);
  const char* at =
      static_cast<const char*>(IRootReaderBase::MemberAddress(object, entry, partOffset));
  // A std::string's own bytes hold pointers that differ between objects, so its text is compared
  // instead. The rest is compared as raw bytes, which lets a NaN equal itself and shows a bool
  // that is not 0 or 1.
  if (entry->type == Ve::VarStdString) return *reinterpret_cast<const std::string*>(at);
  return std::string(at, entry->type == Ve::VarBool ? 1 : entry->size);
}

struct ScalarCase {
  const char* member;
  std::string bytes;
};

// Plain values and standard strings are read in place of their handlers' typed reads: both give
// the same member, the same normalised bool and the same failure text.
TEST_F(Black, MembersReadInPlaceMatchTheirHandlers) {
  // 0x7FC00001 is a NaN whose low bit must survive, and the f64 with high word 0xC0110000 is
  // -4.25. For text the table has two entries, so indexes 0 and 1 are good and 2 is not. The short
  // rows, such as 6 bytes for an f64, must fail.
  const ScalarCase cases[] = {
      {"f32", Bytes().f32(3.5f).b},
      {"f32", Bytes().u32(0x7FC00001).b},
      {"f64", Bytes().u32(0).u32(0xC0110000).b},
      {"i64", Bytes().u32(0x89ABCDEF).u32(0x80000001).b},
      {"u8", Bytes().u8(200).b},
      {"i16", Bytes().u16(0x8ACF).b},
      {"flag", Bytes().u8(0).b},
      {"flag", Bytes().u8(1).b},
      {"flag", Bytes().u8(2).b},
      {"flag", Bytes().u8(255).b},
      {"parentInt", Bytes().u32(0xFFFFFFFE).b},
      {"i32", Bytes().u32(7).b},  // told to the object: through its handler either way
      {"f64", Bytes().u32(0).u16(1).b},
      {"i16", Bytes().u8(1).b},
      {"parentInt", Bytes().u16(1).b},
      {"text", Bytes().u16(0).b},
      {"text", Bytes().u16(1).b},
      {"text", Bytes().u16(2).b},
      {"text", Bytes().u8(0).b},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " of " + std::to_string(c.bytes.size()) + " bytes");
    // The value is the last thing in the file, so one that is too short runs past the end here
    // just as it does in BytesReader.
    const std::string file =
        BlackHeader({"ZooAll", c.member}).u32(1).add(Body(0, Bytes().u16(1).add(c.bytes).b)).b;
    std::string error;
    VellSmartPtr<IRoot> read = ReadBlack(file, &error);

    VellSmartPtr<IRoot> expected = MakeObject("ZooAll");
    std::string expectedError;
    try {
      BytesReader(c.bytes, {"ZooAll", c.member}).HandleProperty(c.member, expected.get(), nullptr);
    } catch (const IRootReaderException& e) {
      expectedError = e.what();
    }
    EXPECT_EQ(error, expectedError);
    if (expectedError.empty()) {
      ASSERT_TRUE(read);
      EXPECT_EQ(MemberBytes(read.get(), c.member), MemberBytes(expected.get(), c.member));
    } else {
      EXPECT_FALSE(read);
    }
  }
}

// The reader remembers each class's members in the order objects name them; other orders, a
// member left out and a name the class lacks still read as the file says.
TEST_F(Black, ObjectsOfOneClassNameTheirMembersInAnyOrder) {
  const Bytes head = BlackHeader({"ZooAll", "list", "f32", "i16", "u8", "nope"});
  auto element = [](uint32_t id, const std::string& members) {
    return Bytes().u32(id).add(Body(0, members)).b;
  };
  // Objects 2 and 5 name f32 then i16, 3 turns them round and 4 names just u8. Object 5 shows that
  // the first order still works after the others.
  const std::string elements = element(2, Bytes().u16(2).f32(1).u16(3).u16(2).b) +
                               element(3, Bytes().u16(3).u16(3).u16(2).f32(4).b) +
                               element(4, Bytes().u16(4).u8(5).b) +
                               element(5, Bytes().u16(2).f32(6).u16(3).u16(7).b);
  const std::string file = Bytes(head).u32(1).add(Body(0, Bytes().u16(1).u32(4).add(elements).b)).b;
  std::string error;
  VellSmartPtr<IRoot> root = ReadBlack(file, &error);
  ASSERT_TRUE(root) << error;
  VellList& list = PartOf<ZooAll>(root.get())->list;
  ASSERT_EQ(list.Count(), 4);
  struct Expected {
    float f32;
    int16_t i16;
    uint8_t u8;
  };
  // Members an object does not name keep their default, here 0, and must not pick up values from
  // the object before.
  const Expected expected[] = {{1, 2, 0}, {4, 3, 0}, {0, 0, 5}, {6, 7, 0}};
  for (int32_t i = 0; i < 4; ++i) {
    const ZooAll& item = *PartOf<ZooAll>(list.GetAt(i));
    EXPECT_EQ(item.f32, expected[i].f32) << i;
    EXPECT_EQ(item.i16, expected[i].i16) << i;
    EXPECT_EQ(item.u8, expected[i].u8) << i;
  }
  const std::string lacking = elements + element(6, Bytes().u16(3).u16(1).u16(5).u8(0).b);
  EXPECT_FALSE(
      ReadBlack(Bytes(head).u32(1).add(Body(0, Bytes().u16(1).u32(5).add(lacking).b)).b, &error));
  EXPECT_EQ(error, "list: Invalid attribute: nope");
}

// Ids need only rise: references back find their objects however the ids are spread, and an id
// never given, or one whose object is still being read, is an invalid reference.
TEST_F(Black, ReferencesBackFindTheirObjectsWhateverTheIds) {
  const Bytes head = BlackHeader({"ZooAll", "list", "ZooParent"});
  auto root = [&](uint32_t id, const std::string& elements, uint32_t count) {
    return Bytes(head).u32(id).add(Body(0, Bytes().u16(1).u32(count).add(elements).b)).b;
  };
  // An id above those seen so far starts a new object and is followed by its body; the gaps from
  // 10 to 20 to 35 are allowed.
  const std::string parents =
      Bytes().u32(20).add(Body(2, "")).u32(35).add(Body(2, "")).u32(36).add(Body(2, "")).b;
  // Ids not above the last new one stand alone, with no body, and refer back.
  const std::string backs = Bytes().u32(35).u32(20).u32(36).u32(20).b;
  std::string error;
  VellSmartPtr<IRoot> read = ReadBlack(root(10, parents + backs, 7), &error);
  ASSERT_TRUE(read) << error;
  VellList& list = PartOf<ZooAll>(read.get())->list;
  ASSERT_EQ(list.Count(), 7);
  // For each item, the first position of the same object: 35 at item 3 is item 1, 20 at items 4
  // and 6 is item 0, 36 at item 5 is item 2.
  const int32_t same[] = {0, 1, 2, 1, 0, 2, 0};
  for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(list.GetAt(i), list.GetAt(same[i])) << i;
  EXPECT_NE(list.GetAt(0), list.GetAt(1));
  EXPECT_NE(list.GetAt(1), list.GetAt(2));

  // These are below 36, so they are taken as references. 30 and 19 fall in gaps, 10 is the root
  // still being read, and 9 and 1 lie below it.
  const uint32_t invalid[] = {30, 19, 10, 9, 1};
  for (uint32_t id : invalid) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ReadBlack(root(10, parents + Bytes().u32(id).b, 4), &error));
    EXPECT_EQ(error, "list: Invalid reference");
  }
}

}  // namespace
