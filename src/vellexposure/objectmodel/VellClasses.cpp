// The class registry singleton: maps by id (hash order) and by name, creation, the generic
// query walk, name indexes, deferred deletes and the persisted-classes report.
#include "VellClasses.h"
#include "python/VellClassesFace.h"

#include <Python.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "PlatformThread.h"
#include "VellMemberIterator.h"
#include "VellTime.h"
#include "ZorAssert.h"
#include "ZorHash.h"
#include "ZorLog.h"
#include "python/VellPyErrors.h"

// Keeps the process's class registrations in two indexes, one sorted by identifier hash and one
// keyed by name, and creates objects through the factories found there. A static initialiser
// builds the single registry, whose constructor publishes it here; the free functions at the end
// do nothing useful until then. Registering fills both indexes, and creation by id adds a small
// cache of recent finds in front of the sorted one. The registry also answers interface and member
// look-ups from the ClassInfo chain, and holds a queue of objects whose destruction is put off
// until a processing call.
IVellClasses* VeClasses = nullptr;

// Constant initialisation makes this readable before any dynamic initialiser runs; it reads 0
// until s_iRootHashStored below has been set up.
constinit std::atomic<uint32_t> g_vellIRootHash{0};

namespace {

// Null until VellSetObjectCopyFunction installs a copier; CopyObject fails with a log line while
// it is null.
VellObjectCopyFunction g_copyFunction = nullptr;

PyObject* PyGetPendingDeletesEnabled(PyObject*) {
  return PyBool_FromLong(VellGetClasses().GetPendingDeletesEnabled());
}

PyObject* PySetPendingDeletesEnabled(PyObject*, PyObject* value) {
  // A null value means the attribute is being deleted, which is refused. Python's bool is a
  // subclass of int, so True, False and plain integers pass, while None and 1.0 do not.
  if (value == nullptr || !PyLong_Check(value)) {
    VellRaiseArgumentError(2, "bool");
    return nullptr;
  }
  // An int subclass may define its own __bool__ that raises; the result is then -1 with the Python
  // error already set.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    return nullptr;
  }
  VellGetClasses().SetPendingDeletesEnabled(truth != 0);
  Py_RETURN_NONE;
}

// Built by a static initialiser of the library, on the loading thread.
[[maybe_unused]] const bool s_registryBuilt = (VellGetClasses(), true);

[[maybe_unused]] const bool s_iRootHashStored =
    (g_vellIRootHash.store(IRoot::IID().GetHash(), std::memory_order_relaxed), true);

}  // namespace

VELL_DEFINE_CLASS(VellClasses, "vell", "VellClasses", "VellClasses handles class registration") {
  c.Interface<IVellClasses>();
  // Zero or less means no time limit: ProcessPendingDeletes then empties the whole queue and does
  // not look at maxPendingDeletes.
  c.Member("maxTimeForPendingDeletes", &VellClasses::maxTimeForPendingDeletes, Ve::EditReadWrite,
           "Maximum time, in milliseconds, that is spent per frame in processing\n"
           "pending deletes. Setting this value higher may reduce memory spikes\n"
           "at the cost of framerate spikes.");
  c.Member("maxPendingDeletes", &VellClasses::maxPendingDeletes, Ve::EditReadWrite,
           "Maximum number of pending deletes. Setting this value higher may\n"
           "reduce framerate spikes at the cost of memory spikes.");
  c.Property("pendingDeletesEnabled", Ve::VarBool, &PyGetPendingDeletesEnabled,
             &PySetPendingDeletesEnabled, Ve::EditReadWrite,
             "If set, then Vell objects are not deleted immediately, but processed\n"
             "at the end of the frame. The maximum time spent on deleting objects\n"
             "can be limited, spreading spikes over multiple frames.");
  VellAddClassesMethods(c);
}

namespace {

bool VellClassesFactory(const Ve::IID& iid, void** out) {
  // Hands out the existing registry instead of creating an object. The cast selects IRoot's own
  // query, not the registry's five-argument QueryInterface, which serves other objects.
  return static_cast<IRoot&>(VellGetClasses()).QueryInterface(iid, out, 0);
}

}  // namespace

const Ve::ClassRegistration& VellClassesRegistration() {
  static const Ve::ClassRegistration s_registration{VellClasses::ClassType_(), &VellClassesFactory,
                                                    Ve::kRegistrationNoModuleType};
  return s_registration;
}

// Never destroyed: its maps were filled before memory tracking may have begun, and freeing
// them at exit would hand the tracker blocks it never saw. The unload step empties it.
VellClasses& VellGetClasses() {
  static auto* s_classes = new RootNoLockWR<VellClasses, VellEmptyWeakAdapter>;
  return *s_classes;
}

// Hashes the characters rather than the pointer, and TextEqual compares them likewise, so a name
// from any buffer finds its class. The map's keys are the class identifiers' own name pointers,
// which must stay valid while the class is registered.
size_t VellClasses::TextHash::operator()(const char* text) const noexcept {
  return Zor::HashString(text, kZorFnv1OffsetBasis);
}

bool VellClasses::TextEqual::operator()(const char* a, const char* b) const noexcept {
  return std::strcmp(a, b) == 0;
}

// The thread that builds the registry is recorded as the main thread; VellAddPendingDelete queues
// objects from that thread alone.
VellClasses::VellClasses()
    : m_genericThunkers(
          NamedStdAllocator<std::pair<uintptr_t, uintptr_t>>("VellPyOS/mGenericThunkers")),
      m_classes(NamedStdAllocator<ClassEntry>("VellClasses/m_classes")),
      m_classesByName(0, TextHash(), TextEqual(),
                      NamedStdAllocator<std::pair<const char* const, const Ve::ClassRegistration*>>(
                          "VellClasses/m_classesByName")),
      m_pendingDeletes(NamedStdAllocator<IRoot*>("VellClasses/m_pendingDeletes")),
      m_mainThreadId(PlatformCurrentThreadId()) {
  m_classesByName.max_load_factor(1.0f);
  VeClasses = this;
}

VellClasses::~VellClasses() {
  if (VeClasses == this) {
    VeClasses = nullptr;
  }
}

// Finds the first entry whose hash is not below the wanted one, which is also the place to insert.
// Among hashes 10, 20 and 30, asking for 25 gives the entry with 30, so callers must still check
// for the end and for equality.
VellClasses::ClassMap::iterator VellClasses::LowerBound(const Ve::Clsid& clsid) {
  return std::lower_bound(
      m_classes.begin(), m_classes.end(), clsid.GetHash(),
      [](const ClassEntry& entry, uint32_t hash) { return entry.first.GetHash() < hash; });
}

// Clears the slot without checking whose record it holds; a different class sharing it just costs
// one more look-up.
void VellClasses::ForgetFound(const Ve::Clsid& clsid) {
  m_found[clsid.GetHash() % kFoundSlots].store(nullptr, std::memory_order_relaxed);
}

void VellClasses::RegisterOne(const Ve::ClassRegistration& registration) {
  const Ve::Clsid* clsid = registration.info->clsid;
  Ve::Clsid existing;
  // The module is not part of the test, because GetClsidByName ignores it: a.Node and b.Node
  // clash, and the one registered first stays. Both checks come before either insert, so a refused
  // class leaves neither index half filled.
  if (GetClsidByName(existing, clsid->GetModule(), clsid->GetName())) {
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Class %s.%s is already registered!", clsid->GetModule(), clsid->GetName());
    return;
  }
  auto at = LowerBound(*clsid);
  if (at != m_classes.end() && at->first == *clsid) {
    // Another name with the same hash: identifiers could not tell the two apart.
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Class %s.%s is already registered!", clsid->GetModule(), clsid->GetName());
    return;
  }
  // Inserting at the lower bound keeps the hash order that the binary search depends on. Both
  // indexes keep the registration's address, so the record must outlive its registration.
  m_classes.insert(at, ClassEntry(*clsid, &registration));
  m_classesByName.emplace(clsid->GetName(), &registration);
}

void VellClasses::UnregisterOne(const Ve::ClassRegistration& registration) {
  const Ve::Clsid* clsid = registration.info->clsid;
  Ve::Clsid existing;
  if (!GetClsidByName(existing, clsid->GetModule(), clsid->GetName())) {
    ZORAssert(false, "Class name is not registered!", "VellClasses");
  }
  // Only this class's own entries go: a class that was refused (its name or its id taken by
  // another class) must not take the other class's entries with it when it is unregistered.
  if (auto it = m_classesByName.find(clsid->GetName());
      it != m_classesByName.end() && it->second->info == registration.info) {
    m_classesByName.erase(it);
  }
  auto at = LowerBound(*clsid);
  if (at != m_classes.end() && at->first == *clsid && at->second->info == registration.info) {
    m_classes.erase(at);
  }
  // Without this, CreateInstance could go on using the cached record after the class was taken out
  // of the indexes.
  ForgetFound(*clsid);
}

// The addresses of the vector's elements are stored, so the vector must not be resized or
// destroyed while its classes are registered. Records without info are skipped, and later ones
// still count.
void VellClasses::RegisterClasses(const std::vector<Ve::ClassRegistration>& registrations) {
  for (const Ve::ClassRegistration& registration : registrations) {
    if (registration.info != nullptr) {
      RegisterOne(registration);
    }
  }
}

// Unlike the vector form, a null info ends the array here, so the array must close with such a
// record.
void VellClasses::RegisterClass(const Ve::ClassRegistration* registrations) {
  for (; registrations->info != nullptr; ++registrations) {
    RegisterOne(*registrations);
  }
}

void VellClasses::UnregisterClasses(const std::vector<Ve::ClassRegistration>& registrations) {
  for (const Ve::ClassRegistration& registration : registrations) {
    if (registration.info != nullptr) {
      // Matching goes by the info pointer, not the record's address, so another vector naming the
      // same classes works too.
      UnregisterOne(registration);
    }
  }
}

void VellClasses::UnregisterClsids(const Ve::ClassRegistration* registrations) {
  for (; registrations->info != nullptr; ++registrations) {
    UnregisterOne(*registrations);
  }
}

const Ve::ClassRegistration* VellClasses::FindRegistration(const Ve::Clsid& clsid) {
  auto it = LowerBound(clsid);
  return it != m_classes.end() && it->first == clsid ? it->second : nullptr;
}

const Ve::Clsid* VellClasses::FindRegistrationByName(const char* className) {
  auto it = m_classesByName.find(className);
  return it == m_classesByName.end() ? nullptr : it->second->info->clsid;
}

// The module argument is ignored. When the name is unknown, out is left as it was.
bool VellClasses::GetClsidByName(Ve::Clsid& out, const char*, const char* className) {
  const Ve::Clsid* clsid = FindRegistrationByName(className);
  if (clsid == nullptr) {
    return false;
  }
  out = *clsid;
  return true;
}

bool VellClasses::CreateInstance(const Ve::Clsid& clsid, const Ve::IID& iid, void** out) {
  *out = nullptr;
  std::atomic<const Ve::ClassRegistration*>& found = m_found[clsid.GetHash() % kFoundSlots];
  const Ve::ClassRegistration* registration = found.load(std::memory_order_relaxed);
  // Different classes can share a slot, so the hash is compared before the record is used. If
  // there were 64 slots, hashes 3 and 67 would both land in slot 3, and creating them in turn
  // would replace the record each time.
  if (registration == nullptr || registration->info->clsid->GetHash() != clsid.GetHash())
      [[unlikely]] {
    registration = VellClasses::FindRegistration(clsid);
    if (registration == nullptr) {
      return false;
    }
    // Only successful look-ups are cached, so a class registered after a failed attempt is found
    // by the next one.
    found.store(registration, std::memory_order_relaxed);
  }
  return registration->factory(iid, out);
}

// Goes straight to the name index, without the cache. An unknown name returns false without
// writing *out, so the caller must test the result first.
bool VellClasses::CreateInstanceByName(const char* className, const Ve::IID& iid, void** out) {
  auto it = m_classesByName.find(className);
  if (it == m_classesByName.end()) {
    return false;
  }
  return it->second->factory(iid, out);
}

bool VellClasses::QueryInterface(IRoot* base, const Ve::IID& iid, void** out,
                                 const Ve::ClassInfo* info, int32_t flags) {
  return VellQueryInterfaceWalk(base, iid, out, info, flags);
}

// Looks the name up in the class's lazily built index. The partOffset it returns is what
// VeMapMemberOffset needs to reach the member. Null means there is no such member or the index
// could not be allocated, and partOffset is then not written.
const Ve::VarEntry* VellClasses::FindMember(const char* name, const Ve::ClassInfo* info,
                                            uint32_t* partOffset) {
  VellRttiType* rtti = GetRtti(info);
  const VellRttiValue* value = rtti ? rtti->FindMember(name) : nullptr;
  if (value == nullptr) {
    return nullptr;
  }
  if (partOffset != nullptr) {
    *partOffset = value->partOffset;
  }
  return value->var;
}

void VellClasses::AddLiveCount(IRoot* object, int32_t deltaA, int32_t deltaB) {
  VellAddLiveCount(object, deltaA, deltaB);
}

bool VellClasses::CopyObject(IRoot* source, IRoot** destination, VellPreCopyCallback preCopy,
                             void* preCopyData, VellPostCopyCallback postCopy, void* postCopyData) {
  if (g_copyFunction == nullptr) {
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "No copier is available");
    return false;
  }
  return g_copyFunction(source, destination, preCopy, preCopyData, postCopy, postCopyData);
}

bool VellClasses::CloneObject(IRoot* source, IRoot** destination) {
  return CopyObject(source, destination, nullptr, nullptr, nullptr, nullptr);
}

// The queue must not be empty. The object leaves the queue before the caller destroys it, so
// anything that its destruction queues is simply appended behind the rest.
IRoot* VellClasses::TakeOldestPendingDelete() {
  IRoot* object = m_pendingDeletes.front();
  m_pendingDeletes.pop_front();
  return object;
}

void VellClasses::ProcessPendingDeletes() {
  if (maxTimeForPendingDeletes <= 0.0f) {
    ProcessAllPendingDeletes();
    return;
  }
  VeTimer timer;
  const double limit = maxTimeForPendingDeletes / 1000.0;
  while (!m_pendingDeletes.empty()) {
    TakeOldestPendingDelete()->Destroy();
    // The pass stops only when the time is used up and fewer than maxPendingDeletes objects
    // remain. With 150 queued and a maximum of 100, at least 51 are destroyed however long that
    // takes. A maximum of 0 empties the queue, as no size is below it.
    if (static_cast<int64_t>(m_pendingDeletes.size()) < maxPendingDeletes &&
        timer.GetSeconds() > limit) {
      break;
    }
  }
}

void VellClasses::ProcessAllPendingDeletes() {
  // The test is repeated after each Destroy, so objects queued during the loop are destroyed as
  // well.
  while (!m_pendingDeletes.empty()) {
    TakeOldestPendingDelete()->Destroy();
  }
}

void VellClasses::SetPendingDeletesEnabled(bool enabled) {
  // Switching this off leaves objects already queued where they are; they still wait for a
  // processing call.
  m_pendingDeletesEnabled = enabled;
}

bool VellClasses::GetPendingDeletesEnabled() {
  return m_pendingDeletesEnabled;
}

void VellClasses::AddClassPair(uintptr_t first, uintptr_t second) {
  m_genericThunkers.emplace_back(first, second);
}

// Built outside any lock; two threads racing on a new class both build, one index wins and
// the other is dropped, so readers only ever see a complete index.
VellRttiType* VellClasses::GetRtti(const Ve::ClassInfo* info) {
  // The acquire pairs with the release in the exchange below, so a thread that sees the pointer
  // also sees the finished index.
  if (VellRttiType* rtti = info->rtti.load(std::memory_order_acquire)) {
    return rtti;
  }
  void* block = ZORMallocWithTracking(sizeof(VellRttiType), "rtti", "VellClasses", __LINE__);
  if (block == nullptr) {
    return nullptr;
  }
  auto* built = new (block) VellRttiType(info);
  VellRttiType* expected = nullptr;
  // If another thread was first, the exchange stores its index in expected, which is returned
  // below. The strong form matters: a spurious failure would leave expected null, and the new
  // index would be dropped for nothing.
  if (info->rtti.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
    return built;
  }
  // The index was constructed in tracked memory, so its destructor has to be called by hand before
  // the block is freed.
  built->~VellRttiType();
  ZORFreeWithTracking(block);
  return expected;
}

std::string VellClasses::GetPersistedClassesReport() {
  std::vector<const Ve::ClassInfo*> classes;
  for (const auto& [clsid, registration] : m_classes) {
    // Classes for which the iterator yields no member are left out of the report.
    if (!VellMemberIterator(registration->info).Eof()) {
      classes.push_back(registration->info);
    }
  }
  // The registry is in hash order; sorting by name gives a listing that a reader can follow and
  // compare.
  std::sort(classes.begin(), classes.end(), [](const Ve::ClassInfo* a, const Ve::ClassInfo* b) {
    return std::strcmp(a->clsid->GetName(), b->clsid->GetName()) <
           0;  // strcmp compares unsigned bytes
  });

  std::string report;
  // Holds just the formatted numbers; names are appended to the string directly, so their length
  // is not limited by this buffer.
  char line[256];
  for (const Ve::ClassInfo* info : classes) {
    report += info->clsid->GetName();
    report += ":\n";
    for (VellMemberIterator it(info); !it.Eof(); ++it) {
      const Ve::VarEntry* entry = it.GetVarEntry();
      report += "-   ";
      report += entry->name;
      report += ":\n";
      std::snprintf(line, sizeof(line), "    -   %d\n", entry->type);
      report += line;
      // Stays -1 for types without an element count, and no count line is written then. Floats
      // take 4 bytes and doubles 8, so a float vector of 12 bytes and a double array of 24 both
      // report 3.
      int64_t count = -1;
      if (entry->type == Ve::VarFloatVector || entry->type == Ve::VarFloatArray) {
        count = entry->size / 4;
      } else if (entry->type == Ve::VarDoubleArray) {
        count = entry->size / 8;
      }
      if (count >= 0) {
        std::snprintf(line, sizeof(line), "    -   %" PRId64 "\n", count);
        report += line;
      }
    }
  }
  return report;
}

bool VellQueryInterfaceWalk(IRoot* base, const Ve::IID& iid, void** out, const Ve::ClassInfo* info,
                            int32_t flags) {
  uint32_t partBase = 0;
  // Searches the class's own table before its parents', so the most derived entry wins. The base
  // must be the object's start, as offsets are added to it directly: a match at offset 8 in a
  // parent part at offset 16 gives base + 24.
  for (const Ve::ClassInfo* c = info; c != nullptr; partBase += c->parentOffset, c = c->parent) {
    for (const Ve::InterfaceEntry* e = c->interfaces; e->iid != nullptr; ++e) {
      if (e->iid->GetHash() == iid.GetHash()) {
        IRoot* part =
            reinterpret_cast<IRoot*>(reinterpret_cast<char*>(base) + partBase + e->offset);
        *out = part;
        // The result carries a lock that the caller must release with Unlock, as VellQueried does.
        part->Lock();
        return true;
      }
    }
  }
  *out = nullptr;
  // Without a class record there is no name to log, so that case fails quietly, as a silent query
  // does.
  if (info == nullptr || (flags & VELLQI_SILENT)) {
    return false;
  }
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                      "Interface %s not found on class %s.%s\n", iid.GetName(),
                      info->clsid->GetModule(), info->clsid->GetName());
  return false;
}

// Without a registry (VeClasses null) nothing is queued.
bool VellAddPendingDelete(IRoot* object) {
  auto* classes = static_cast<VellClasses*>(VeClasses);
  // A false return leaves the object with the caller. The queue is used without a lock, which is
  // why other threads are turned away here.
  if (classes == nullptr || !classes->m_pendingDeletesEnabled ||
      PlatformCurrentThreadId() != classes->m_mainThreadId) {
    return false;
  }
  // Duplicates are not checked for: an object queued twice would be destroyed twice.
  classes->m_pendingDeletes.push_back(object);
  return true;
}

// Creation by id runs for every object made that way: the registry is always a VellClasses,
// so its own operations are called directly rather than through the interface.
bool VellCreateInstance(const Ve::Clsid& clsid, const Ve::IID& iid, void** out) {
  auto* classes = static_cast<VellClasses*>(VeClasses);
  if (classes == nullptr) {
    *out = nullptr;
    return false;
  }
  return classes->VellClasses::CreateInstance(clsid, iid, out);
}

// Replaces any earlier copier; passing null makes CopyObject and CloneObject fail again.
void VellSetObjectCopyFunction(VellObjectCopyFunction function) {
  g_copyFunction = function;
}
