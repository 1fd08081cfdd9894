// Reflection records built by the declaration facility, and the per-class name index.
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VellTestZoo.h"

namespace {

// Checks the static records that describe the test zoo's classes and the name index built on top
// of them. Some tests read a record's raw tables through the two helpers, which stop at a zero
// entry and look at one class alone; others ask the registry for a class's index, which also
// covers parents and interfaces. Records and indexes belong to the process and outlive a test, so
// the test that needs an index not built yet brings a class of its own.
std::string InterfaceNames(const Ve::ClassInfo* info) {
  std::string names;
  for (const Ve::InterfaceEntry* e = info->interfaces; e->iid; ++e) {
    names += std::string(e->iid->GetName()) + "@" + std::to_string(e->offset) + " ";
  }
  return names;
}

// Walks the table of this one record and does not follow info->parent, so a name declared only by
// a parent gives null. Hidden members are found as well, which is why the flags of "secret" can be
// checked. Several callers dereference the result unchecked.
const Ve::VarEntry* Member(const Ve::ClassInfo* info, const char* name) {
  for (const Ve::VarEntry* v = info->members; v->name; ++v) {
    if (std::strcmp(v->name, name) == 0) {
      return v;
    }
  }
  return nullptr;
}

TEST(Reflection, RecordOfAClassWithSeveralBases) {
  const Ve::ClassInfo* animal = VellZooAnimal::ClassType_();
  EXPECT_EQ(animal->clsid, &VellZooAnimal::Clsid());
  EXPECT_STREQ(animal->iid->GetName(), "VellZooAnimal");
  EXPECT_STREQ(animal->description, "An animal of the zoo");
  EXPECT_EQ(animal->parent, nullptr);
  // IZooFeeder's part lies 8 bytes in, so a cast to it moves the pointer, while the other three
  // share the object's start.
  EXPECT_EQ(InterfaceNames(animal), "IRoot@0 VellZooAnimal@0 IZooAnimal@0 IZooFeeder@8 ");

  const Ve::ClassInfo* lion = VellZooLion::ClassType_();
  EXPECT_EQ(lion->parent, VellZooCat::ClassType_());
  // The cat part starts 8 bytes into a lion and the animal part at 0 of a cat, so animal members
  // are reached in a lion through 8 + 0 = 8.
  EXPECT_EQ(lion->parentOffset, 8u);
  EXPECT_EQ(VellZooCat::ClassType_()->parent, animal);
  EXPECT_EQ(VellZooCat::ClassType_()->parentOffset, 0u);
  EXPECT_EQ(InterfaceNames(VellZooCat::ClassType_()),
            "IRoot@0 VellZooCat@0 IZooNoise@" + std::to_string(sizeof(VellZooAnimal)) + " ");

  // The record is built once and handed out by every accessor.
  EXPECT_EQ(VellZooAnimal::ExposeToVell(), animal);
  VellZooAnimalObject* object = VellNew<VellZooAnimalObject>();
  EXPECT_EQ(object->ClassType(), animal);
  object->Unlock();
}

TEST(Reflection, MemberEntriesCarryTypeOffsetSizeAndFlags) {
  const Ve::ClassInfo* animal = VellZooAnimal::ClassType_();
  struct Case {
    const char* name;
    int32_t type;
    uint32_t size;
    uint32_t flags;
  };
  // "secret" is hidden yet persisted, and "scratch" can be edited but lacks EditPersist: showing
  // and saving are separate flags.
  const Case cases[] = {
      {"legs", Ve::VarInt, 4, Ve::EditReadWrite | Ve::EditPersist},
      {"weight", Ve::VarFloat, 4, Ve::EditReadWrite | Ve::EditPersist},
      {"name", Ve::VarStdString, sizeof(std::string), Ve::EditReadWrite | Ve::EditPersist},
      {"secret", Ve::VarInt, 4, Ve::EditHidden | Ve::EditPersist},
      {"scratch", Ve::VarDouble, 8, Ve::EditReadWrite | Ve::EditIterate},
  };
  VellZooAnimalObject* object = VellNew<VellZooAnimalObject>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ve::VarEntry* entry = Member(animal, c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->size, c.size);
    EXPECT_EQ(entry->editflags, c.flags);
    // A plain data member is reached by its offset and has no getter.
    EXPECT_EQ(entry->getter, nullptr);
  }
  // The part offset is 0 because the record passed is the one that declares the member; the result
  // must be the address of the real field.
  EXPECT_EQ(VeMapMemberOffset(object->GetRoot(), Member(animal, "weight"), animal, 0),
            &object->weight);
  EXPECT_EQ(VeMapMemberOffset(object->GetRoot(), Member(animal, "name"), animal, 0), &object->name);
  EXPECT_STREQ(Member(animal, "legs")->choosers[1].name, "four");
  // A null name ends the chooser list, so "legs" offers two choices, at index 0 and 1.
  EXPECT_EQ(Member(animal, "legs")->choosers[2].name, nullptr);
  object->Unlock();

  const Ve::ClassInfo* cat = VellZooCat::ClassType_();
  EXPECT_EQ(Member(cat, "name")->type, Ve::VarSharedString);
  EXPECT_EQ(Member(cat, "whiskers")->type, Ve::VarFloatVector);
  // Four floats of 4 bytes each give 16.
  EXPECT_EQ(Member(cat, "whiskers")->size, 16u);
  EXPECT_EQ(Member(cat, "history")->type, Ve::VarDoubleArray);
  EXPECT_EQ(Member(cat, "history")->DoubleCount(), 3u);

  const Ve::ClassInfo* lion = VellZooLion::ClassType_();
  EXPECT_EQ(Member(lion, "roars")->type, Ve::VarInt64);
  EXPECT_EQ(Member(lion, "prey")->type, Ve::VarObjectRef);
  EXPECT_EQ(Member(lion, "prey")->iid, &IZooAnimal::IID());
  EXPECT_EQ(Member(lion, "friend")->type, Ve::VarWeakRef);
  EXPECT_EQ(Member(VellZooPen::ClassType_(), "bowl")->type, Ve::VarEmbeddedObject);

  // Tables are zero-ended.
  const Ve::VarEntry* end = lion->members;
  // The name alone ends the walk; the check after it shows that the end entry's type is zero as
  // well.
  while (end->name) {
    ++end;
  }
  EXPECT_EQ(end->type, 0);
  // The lion has no methods of its own, so its table is just the end entry.
  EXPECT_EQ(lion->methods[0].ml_name, nullptr);
}

TEST(Reflection, MembersOfAParentPartAtANonZeroOffset) {
  VellZooRegister();
  VellZooLionObject* lion = VellNew<VellZooLionObject>();
  // Starts at a value the lookup should not give, so a call that leaves it unwritten fails the
  // check below instead of passing by luck.
  uint32_t partOffset = 99;
  const Ve::VarEntry* legs =
      VellGetClasses().FindMember("legs", VellZooLion::ClassType_(), &partOffset);
  ASSERT_NE(legs, nullptr);
  EXPECT_EQ(partOffset, 8u);
  // The offset reported with the entry has to be passed on: without it the mapping would end 8
  // bytes short of lion->legs.
  EXPECT_EQ(VeMapMemberOffset(lion->GetRoot(), legs, VellZooLion::ClassType_(), partOffset),
            &lion->legs);
  const VellRttiValue* roars =
      VellGetClasses().GetRtti(VellZooLion::ClassType_())->FindMember("roars");
  // memberOffset is already counted from the root pointer, so it is added as it stands, with no
  // part offset.
  EXPECT_EQ(reinterpret_cast<char*>(lion->GetRoot()) + roars->memberOffset,
            reinterpret_cast<char*>(&lion->roars));
  lion->Unlock();
}

TEST(Reflection, NameIndexPrecedence) {
  static PyMethodDef noiseMethods[] = {
      {"Noise", nullptr, METH_VARARGS, "interface method"},
      {"Purr", nullptr, METH_VARARGS, "hidden behind the class's own member"},
      {"Feed", nullptr, METH_VARARGS, "hidden behind the class's own method"},
      {nullptr, nullptr, 0, nullptr},
  };
  // Goes in before the cat's index is fetched, because GetRtti hands back the same cached index
  // from then on.
  VellAddInterfaceMethods(&IZooNoise::IID(), noiseMethods);

  VellRttiType* rtti = VellGetClasses().GetRtti(VellZooCat::ClassType_());
  ASSERT_NE(rtti, nullptr);
  EXPECT_EQ(VellGetClasses().GetRtti(VellZooCat::ClassType_()), rtti);  // cached

  // The derived class's member comes before the parent's.
  const VellRttiValue* name = rtti->Find("name");
  ASSERT_NE(name, nullptr);
  // Cat and animal both declare "name", as a shared string and as a std::string; the type tells
  // which one was found.
  EXPECT_EQ(name->var->type, Ve::VarSharedString);
  EXPECT_EQ(rtti->FindMember("name"), name);

  // Members before methods, whichever class declares them.
  EXPECT_EQ(rtti->Find("Purr")->mType, VellRttiValue::Member);
  EXPECT_EQ(rtti->Find("Name")->mType, VellRttiValue::PyMethod);  // no member "Name"

  // Derived methods before parent methods, class methods before interface methods.
  EXPECT_STREQ(rtti->Find("Feed")->method->ml_doc, "The cat's own Feed");
  const VellRttiValue* noise = rtti->Find("Noise");
  ASSERT_NE(noise, nullptr);
  EXPECT_STREQ(noise->method->ml_doc, "interface method");
  // FindMember sees members only, although Find knows this name as a method.
  EXPECT_EQ(rtti->FindMember("Noise"), nullptr);

  // Hidden members are nowhere.
  EXPECT_EQ(rtti->Find("secret"), nullptr);
  EXPECT_EQ(rtti->FindMember("secret"), nullptr);
  // The registry's own lookup leaves it out too, and accepts a null pointer when the caller does
  // not want the part offset.
  EXPECT_EQ(VellGetClasses().FindMember("secret", VellZooCat::ClassType_(), nullptr), nullptr);

  // Parent members are found with their part offset.
  EXPECT_EQ(rtti->FindMember("weight")->var, Member(VellZooAnimal::ClassType_(), "weight"));

  // The names come out sorted and without repeats: Feed stands in more than one table yet is
  // listed once, and Purr is missing because a member of that name hides the method.
  std::vector<std::string> methods(rtti->MethodNames().begin(), rtti->MethodNames().end());
  EXPECT_EQ(methods, (std::vector<std::string>{"Feed", "Name", "Noise"}));
}

// A class whose name index nobody has asked for yet.
class VellZooRacer : public IZooAnimal {
  VELL_CLASS(VellZooRacer, IZooAnimal)

 public:
  int32_t Legs() override { return 4; }
  int32_t speed = 0;
};
VELL_DEFINE_CLASS(VellZooRacer, "zoo", "VellZooRacer", "") {
  c.Member("speed", &VellZooRacer::speed, Ve::EditReadWrite);
}

TEST(Reflection, NameIndexIsPublishedOnceUnderRaces) {
  const Ve::ClassInfo* info = VellZooRacer::ClassType_();
  // The race only means something while no index exists. An earlier GetRtti for this class in the
  // same process would stop the test here.
  ASSERT_EQ(info->rtti.load(), nullptr);
  std::vector<VellRttiType*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed. i is
    // copied because the loop changes it while the threads run.
    threads.emplace_back([&seen, info, i] { seen[i] = VellGetClasses().GetRtti(info); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (VellRttiType* rtti : seen) {
    // Several threads may find no index at the same moment, but they must agree on one: a thread
    // that returned a private copy would differ from the published pointer.
    EXPECT_EQ(rtti, info->rtti.load());
  }
  ASSERT_NE(seen[0], nullptr);
  EXPECT_NE(seen[0]->FindMember("speed"), nullptr);
}

TEST(Reflection, RegistryRecordAndRegistration) {
  const Ve::ClassInfo* info = VellClasses::ClassType_();
  EXPECT_EQ(InterfaceNames(info), "IRoot@0 VellClasses@0 IVellClasses@0 ");
  EXPECT_EQ(Member(info, "maxTimeForPendingDeletes")->type, Ve::VarFloat);
  EXPECT_EQ(Member(info, "maxPendingDeletes")->type, Ve::VarInt);
  const Ve::VarEntry* enabled = Member(info, "pendingDeletesEnabled");
  ASSERT_NE(enabled, nullptr);
  // The two limits are plain fields, while the switch is a property with its own accessors; it
  // still reports a value type.
  EXPECT_TRUE(enabled->IsProperty());
  EXPECT_EQ(enabled->type, Ve::VarBool);

  const Ve::ClassRegistration& registration = VellClassesRegistration();
  EXPECT_EQ(registration.info, info);
  // Masked, so that further flags on the registration do not matter.
  EXPECT_EQ(registration.flags & Ve::kRegistrationNoModuleType, Ve::kRegistrationNoModuleType);
  void* out = nullptr;
  // The factory must hand out the one existing registry; a newly made object would differ from
  // VeClasses.
  ASSERT_TRUE(registration.factory(IVellClasses::IID(), &out));
  EXPECT_EQ(out, VeClasses);
}

TEST(Reflection, PythonTypeIsPreparedWithoutTheInterpreter) {
  const Ve::ClassInfo* cat = VellZooCat::ClassType_();
  ASSERT_NE(cat->pyType, nullptr);
  EXPECT_STREQ(cat->pyType->tp_name, "zoo.VellZooCat");
  EXPECT_STREQ(cat->pyType->tp_doc, "A cat");
  EXPECT_EQ(cat->pyType->tp_new, &VellZooCat::PyNew);
  // An empty string, not null: EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(VellZooKitten::ClassType_()->pyType->tp_doc, "");
  // The type object itself must already name PyType_Type, so that Py_TYPE works on it before an
  // interpreter runs.
  EXPECT_EQ(Py_TYPE(reinterpret_cast<PyObject*>(cat->pyType)), &PyType_Type);
}

}  // namespace
