// The zoo's class descriptions.
#include "VellTestZoo.h"

namespace {

// Describes the test classes to the class registry: each block lists a class's interfaces, its
// members with edit flags, and its methods. A derived class names its parent and adds only its own
// entries, so names can repeat along the chain from VellZooLion through VellZooCat to
// VellZooAnimal. VellZooRegistrations gathers the entries, and VellZooRegister hands them to the
// registry. The choices here label the values 2 and 4 for legs and end at the null name.
const Ve::VarChooser kLegChoices[] = {
    {"two", 2, "Birds"},
    {"four", 4, "Most"},
    {nullptr, 0, nullptr},
};

}  // namespace

PyObject* VellZooAnimal::PyFeed(PyObject*, PyObject*) {
  return nullptr;
}

PyObject* VellZooAnimal::PyName(PyObject*, PyObject*) {
  return nullptr;
}

PyObject* VellZooCat::PyPurr(PyObject*, PyObject*) {
  return nullptr;
}

VELL_DEFINE_CLASS(VellZooAnimal, "zoo", "VellZooAnimal", "An animal of the zoo") {
  c.Interface<IZooAnimal>();
  c.Interface<IZooFeeder>();
  c.Member("legs", &VellZooAnimal::legs, Ve::EditReadWrite | Ve::EditPersist, "Leg count")
      .Choosers(kLegChoices);
  c.Member("weight", &VellZooAnimal::weight, Ve::EditReadWrite | Ve::EditPersist, "Kilograms");
  c.Member("name", &VellZooAnimal::name, Ve::EditReadWrite | Ve::EditPersist, "Its name");
  c.Member("secret", &VellZooAnimal::secret, Ve::EditHidden | Ve::EditPersist, "Hidden");
  // The one member with EditIterate, and it lacks EditPersist.
  c.Member("scratch", &VellZooAnimal::scratch, Ve::EditReadWrite | Ve::EditIterate,
           "Not persisted");
  c.Method("Feed", &VellZooAnimal::PyFeed, "Feeds it");
  c.Method("Name", &VellZooAnimal::PyName, "Shadowed by the member of a derived class");
}

VELL_DEFINE_CLASS(VellZooCat, "zoo", "VellZooCat", "A cat") {
  c.Parent<VellZooAnimal>();
  c.Interface<IZooNoise>();
  // The inherited std::string stays in the object beside catName: a new cat holds "animal" in one
  // and "tom" in the other.
  c.Member("name", &VellZooCat::catName, Ve::EditReadWrite | Ve::EditPersist, "The cat's own name");
  c.Member("whiskers", &VellZooCat::whiskers, Ve::EditReadWrite | Ve::EditPersist,
           "Whisker lengths");
  c.Member("history", &VellZooCat::history, Ve::EditRead | Ve::EditPersist, "Past weights");
  // Bound to the inherited eaten count, so after Feed(3) on a new cat it holds 3.
  c.Member("Purr", &VellZooCat::eaten, Ve::EditRead,
           "A member that hides the method of the same name");
  c.Method("Purr", &VellZooCat::PyPurr, "Purrs");
  // Shares PyPurr with "Purr", while the parent's "Feed" has PyFeed.
  c.Method("Feed", &VellZooCat::PyPurr, "The cat's own Feed");
}

VELL_DEFINE_CLASS(VellZooLion, "zoo", "VellZooLion", "A lion") {
  c.Parent<VellZooCat>();
  c.Interface<IZooKeeper>();
  c.Member("roars", &VellZooLion::roars, Ve::EditReadWrite | Ve::EditPersist, "Roar count");
  c.Member("prey", &VellZooLion::prey, Ve::EditReadWrite, "What it hunts");
  // "friend" is a C++ keyword, so the field needs another name than the described one.
  c.Member("friend", &VellZooLion::friendRef, Ve::EditReadWrite, "Weakly held");
}

VELL_DEFINE_CLASS(VellZooKitten, "zoo", "VellZooKitten", "") {
  c.Parent<VellZooCat>();
}

VELL_DEFINE_CLASS(VellZooBowl, "zoo", "VellZooBowl", "A bowl in a pen") {
  c.Interface<IZooFeeder>();
  c.Member("food", &VellZooBowl::food, Ve::EditReadWrite | Ve::EditPersist, "Portions left");
}

VELL_DEFINE_CLASS(VellZooPen, "zoo", "VellZooPen", "A pen with a bowl") {
  c.Interface<IZooAnimal>();
  c.Member("bowl", &VellZooPen::bowl, Ve::EditRead | Ve::EditPersist, "The embedded bowl");
}

VELL_DEFINE_CLASS(VellZooOffice, "zoo", "VellZooOffice", "The zoo's office") {
  c.Interface<IZooKeeper>();
  c.Member("visitors", &VellZooOffice::visitors, Ve::EditReadWrite, "Visitors today");
}

// The office is built on the first call, and later calls return that same object.
RootNoLock<VellZooOffice>& VellZooTheOffice() {
  static RootNoLock<VellZooOffice> s_office;
  return s_office;
}

const Ve::ClassRegistration* VellZooRegistrations() {
  // New rows go before the null row that ends the list. The office passes a null factory, as its
  // one instance comes from VellZooTheOffice.
  static const Ve::ClassRegistration s_registrations[] = {
      VELL_CLASS_REGISTRATION(VellZooAnimalObject, 0),
      VELL_CLASS_REGISTRATION(VellZooCatObject, 0),
      VELL_CLASS_REGISTRATION(VellZooLionObject, 0),
      VELL_CLASS_REGISTRATION(VellZooKittenObject, 0),
      VELL_CLASS_REGISTRATION(VellZooPenObject, 0),
      {VellZooOffice::ClassType_(), &ClassRegistrarNullFactory, 0},
      {nullptr, nullptr, 0},
  };
  return s_registrations;
}

void VellZooRegister() {
  // The static's initializer runs once even when threads race here; the others wait until
  // registration is done.
  static const bool s_registered = [] {
    VellGetClasses().RegisterClass(VellZooRegistrations());
    return true;
  }();
  (void)s_registered;
}
