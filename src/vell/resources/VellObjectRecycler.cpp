// The object recycler and its Python methods (`vell.recycler`).
#include "resources/VellObjectRecycler.h"

#include "IVellClasses.h"
#include "IVellOS.h"
#include "PyObjectPtr.h"
#include "VellResPath.h"
#include "VellScratchWString.h"
#include "VellTime.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellBoundMethod.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"
#include "python/VellPythonObject.h"
#include "streams/VellPathArgument.h"

namespace {

using Type = ZorStatisticsType_t;

// TakeFromPool raises these counters in pairs, one read per frame and one as a running total.
// Requests are counted before the pool is looked at, so a request whose load or copy then fails is
// still in the request figures.
ZorLogChannel_t s_channel("vell", "ObjectRecycler");

ZorStaticStatisticsEntry s_requestCount("Vell/Recycler/RequestCount", true, Type::counterLow,
                                        "Number of requests for recyclable objects per frame");
ZorStaticStatisticsEntry s_totalRequestCount("Vell/Recycler/TotalRequestCount", false,
                                             Type::counterLow,
                                             "Total number of requests for recyclable objects");
ZorStaticStatisticsEntry s_recycledCount(
    "Vell/Recycler/RecycledCount", true, Type::counterLow,
    "Number of requests fulfilled using recycled objects per frame");
ZorStaticStatisticsEntry s_totalRecycledCount(
    "Vell/Recycler/TotalRecycledCount", false, Type::counterLow,
    "Total number of requests fulfilled using recycled objects");

// With no OS object each stamp is 0, so in the death notice the age comes out as 0 seconds and
// counts as recent for a positive timeLimit.
int64_t SimTimeNow() {
  return VeOS ? VeOS->GetSimTime() : 0;
}

// The result is negative when `to` lies before `from`. With a positive timeLimit such an age
// passes as recent, so a clock set back keeps instances rather than dropping them.
float SecondsBetween(int64_t from, int64_t to) {
  return TimeAsFloat(to - from);
}

}  // namespace

// The strings are tags for the named allocators, so memory held by each container can be told
// apart. m_objectInfoByObject gets its tag in the header.
VellObjectRecycler::VellObjectRecycler()
    : m_objectInfoByName(Tagged<ByName::value_type>("VellObjectRecycler/m_objectInfoByName")),
      m_objectInfosWithInstances(Tagged<Entry*>("VellObjectRecycler/m_objectInfosWithInstances")) {}

// Live instances still point at this recycler through their weak references. Clear withdraws
// those, so that no death notice arrives at a destroyed object.
VellObjectRecycler::~VellObjectRecycler() {
  Clear();
}

// A miss leaves m_lastEntry as it was, so asking for an unknown key between two runs of a known
// one does not cost the shortcut. The remembered pointer survives growth of the map because each
// entry sits behind its own unique_ptr.
VellObjectRecycler::Entry* VellObjectRecycler::FindEntry(const std::wstring& key) {
  if (m_lastEntry && m_lastEntry->key == key) return m_lastEntry;
  const auto it = m_objectInfoByName.find(key);
  if (it == m_objectInfoByName.end()) return nullptr;
  return m_lastEntry = it->second.get();
}

// `found` is set only together with a returned instance: a key that is on record but has an empty
// pool gives null too, and Record then looks the entry up itself. An entry whose pool runs empty
// here stays in m_objectInfosWithInstances until the next Update sorts it out.
VellSmartPtr<IWeakObject> VellObjectRecycler::TakeFromPool(const std::wstring& key, Entry*& found) {
  found = nullptr;
  s_requestCount.Inc();
  s_totalRequestCount.Inc();
  Entry* pooled = FindEntry(key);
  if (!pooled || pooled->pool.empty()) return {};
  s_recycledCount.Inc();
  s_totalRecycledCount.Inc();
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Recycling %S", key.c_str());
  Entry& entry = *pooled;
  // The pool's reference moves to the local pointer before the slot is removed, so the count does
  // not drop to zero on the way and the instance is not destroyed.
  VellSmartPtr<IWeakObject> instance = std::move(entry.pool.back());
  entry.pool.pop_back();
  ++entry.recycled;
  found = &entry;
  return instance;
}

// False (with the warning) when the instance takes no weak references: it is then never pooled.
bool VellObjectRecycler::Watch(const std::wstring& key, IRoot* instance, IWeakObject* object,
                               Entry* entry) {
  // Two kinds of caller arrive here: a pooled instance brings its IWeakObject along, while a
  // freshly made one has to be asked for it. The silent query keeps a refusal down to the one
  // warning below.
  if (!object) {
    void* weak = nullptr;
    if (!instance->QueryInterface(IWeakObject::IID(), &weak, VELLQI_SILENT)) {
      ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0, "%s: Can't recycle %S",
                          "VellObjectRecycler::Add", key.c_str());
      return false;
    }
    // The caller holds the instance; the watch is weak.
    object = static_cast<IWeakObject*>(weak);
    // The query added a reference. It is given back at once, since a reference kept here would
    // stop the instance from ever dying and so from reaching the pool.
    object->Unlock();
  }
  // A recycled instance passes through here again on each request, because its death notice took
  // it off the record. The map is keyed by the same IWeakObject pointer that the notice will
  // carry; an object already on record is pointed at the newest entry.
  object->AddWeakRef(this);
  if (Entry** watched = m_objectInfoByObject.Find(object))
    *watched = entry;
  else
    m_objectInfoByObject.Insert(object, entry);
  return true;
}

// Books one request under the key, after the instance is in hand. For three requests with nothing
// dying, `live` goes 1, 2, 3 and maxLive ends at 3; if one dies and a fourth request follows,
// `live` goes 2, 3 and maxLive stays 3.
void VellObjectRecycler::Record(const std::wstring& key, IRoot* instance, IWeakObject* weak,
                                Entry* known) {
  const int64_t now = SimTimeNow();
  if (!known) known = FindEntry(key);
  if (!known) {
    // A new entry already starts with requests, live and maxLive at 1, which stands for this very
    // request, so nothing is incremented on this path.
    auto entry = std::make_unique<Entry>();
    entry->key = key;
    entry->lastRequestTime = now;
    // Watching comes before the entry joins the map, so a first instance that cannot be watched
    // leaves no entry behind. The raw pointer handed over stays good afterwards, as moving the
    // unique_ptr does not move the Entry.
    if (!Watch(key, instance, weak, entry.get())) return;
    m_objectInfoByName.emplace(key, std::move(entry));
    return;
  }
  Entry& entry = *known;
  ++entry.requests;
  ++entry.live;
  // This stamp is what both the death notice and Update measure the age of a key by.
  entry.lastRequestTime = now;
  if (entry.live > entry.maxLive) entry.maxLive = entry.live;
  Watch(key, instance, weak, &entry);
}

// The shared path of both request kinds; `make` is called only when the pool has nothing. On
// success the caller owns one reference through `out`, and on failure `out` is null.
template <class Make>
bool VellObjectRecycler::Serve(const std::wstring& key, Make&& make, IRoot** out) {
  *out = nullptr;
  Entry* pooled = nullptr;
  if (VellSmartPtr<IWeakObject> recycled = TakeFromPool(key, pooled)) {
    // Nothing has run since TakeFromPool found the entry, so it can be passed on without a second
    // lookup.
    Record(key, recycled.get(), recycled.get(), pooled);
    *out = recycled.Detach();
    return true;
  }
  // Making one may run anything, so its entry is looked up again.
  VellSmartPtr<IRoot> made = make();
  // A failed load or copy is not recorded, so a key that has never produced an instance does not
  // show up in GetInfo.
  if (!made) return false;
  Record(key, made.get(), nullptr, nullptr);
  *out = made.Detach();
  return true;
}

// Normalizing first lets different spellings of one path share an entry and its pool. A null path
// is treated as empty text. The scratch string must outlive the call below, which takes the key by
// reference.
bool VellObjectRecycler::RecycleOrLoad(const wchar_t* path, IRoot** out) {
  VellScratchWString scratch;
  NormalizeResPath(path ? path : L"", scratch.Text());
  return RecycleOrLoadNormal(scratch.Text(), out);
}

bool VellObjectRecycler::RecycleOrLoadNormal(const std::wstring& key, IRoot** out) {
  tmTaskletZone zone(2, "VellObjectRecycler::RecycleOrLoad");
  return Serve(
      key,
      [&] {
        // Adopt takes over the reference that LoadObjectW returns instead of adding one. Without a
        // resource manager the result is null and the request fails.
        return VellSmartPtr<IRoot>::Adopt(VeResMan ? VeResMan->LoadObjectW(key.c_str(), false)
                                                   : nullptr);
      },
      out);
}

// The key is taken literally, without path normalization, but it lives in the same map as loaded
// paths: a key equal to a normal-form path shares that path's pool. The source is looked at only
// when the pool is empty, so callers should keep one key to one kind of source.
bool VellObjectRecycler::RecycleOrCopy(const wchar_t* key, IRoot* source, IRoot** out) {
  tmTaskletZone zone(2, "VellObjectRecycler::RecycleOrCopy");
  const std::wstring literal = key ? key : L"";
  return Serve(
      literal,
      [&] {
        VellSmartPtr<IRoot> copy;
        if (source && VeClasses &&
            VeClasses->CopyObject(source, &copy, nullptr, nullptr, nullptr, nullptr))
          return copy;
        return VellSmartPtr<IRoot>();
      },
      out);
}

// Runs inside the destruction of a watched instance and decides whether it lives on. With
// timeLimit 60 and a last request at 100 s, a death at 150 s is pooled, as is one at exactly 160
// s, while one at 170 s goes through.
void VellObjectRecycler::Clear(IWeakObject* dying) {
  Entry** watched = m_objectInfoByObject.Find(dying);
  if (!watched) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0,
                        "ObjectRecycler got a notification for an object that is not on record");
    return;
  }
  // This refers to the Entry itself and not to the map's slot, so it stays valid after the erase
  // on the next line.
  Entry& entry = **watched;
  m_objectInfoByObject.Erase(dying);
  if (entry.live == 0) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "ObjectRecycler live count is wrong");
    // The count is unsigned, so taking one from zero would wrap to 4294967295 and spoil maxLive at
    // the next request. Setting it to 1 makes it end at 0.
    entry.live = 1;
  }
  --entry.live;
  if (SecondsBetween(entry.lastRequestTime, SimTimeNow()) > timeLimit) return;
  // The pool's smart pointer adds the reference that keeps the dying instance. Returning before
  // this point lets the destruction continue.
  entry.pool.emplace_back(dying);
  m_objectInfosWithInstances.insert(&entry);
}

// Released instances may hold watched ones whose death notices come back here: they are let go
// only after the walk, when the containers are consistent again.
void VellObjectRecycler::Update(int64_t now) {
  tmTaskletZone zone(2, "VellObjectRecycler::Update");
  std::vector<VellSmartPtr<IWeakObject>> released;
  // The walk works on a private copy of the set, so entries pooled by death notices during the
  // final release go into the member set and are not lost.
  EntrySet walked = std::move(m_objectInfosWithInstances);
  m_objectInfosWithInstances.clear();
  for (Entry* entry : walked) {
    const size_t size = entry->pool.size();
    if (size == 0 || !(SecondsBetween(entry->lastRequestTime, now) > timeLimit)) continue;
    // A pool is let go by halves, rounded down, with the last one handled apart because 1 / 2
    // would be 0. A pool of 5 that is not asked for shrinks to 3, 2, 1 and 0 over four passes.
    const size_t count = size == 1 ? 1 : size / 2;
    for (size_t i = 0; i < count; ++i) {
      released.push_back(std::move(entry->pool.back()));
      entry->pool.pop_back();
    }
    // Restarting the stamp makes the next halving wait for another full timeLimit, however often
    // Update is called. The death notice reads the same stamp, so instances dying within that span
    // are pooled as if the key had just been requested.
    entry->lastRequestTime = now;
  }
  for (Entry* entry : walked) {
    if (!entry->pool.empty()) m_objectInfosWithInstances.insert(entry);
  }
  released.clear();
}

// Every container is moved out first: what dies while the pools are released finds nothing of
// the old state.
void VellObjectRecycler::Clear() {
  tmTaskletZone zone(2, "VellObjectRecycler::Clear");
  m_objectInfosWithInstances.clear();
  // The remembered entry is about to be destroyed with the map, so a later FindEntry must not
  // compare against it.
  m_lastEntry = nullptr;
  ByObject watched("VellObjectRecycler/m_objectInfoByObject");
  std::swap(watched, m_objectInfoByObject);
  // Instances still in use elsewhere stop reporting their deaths here. Otherwise each would later
  // be logged as an object that is not on record.
  watched.ForEach([this](const void* object, Entry*) {
    static_cast<IWeakObject*>(const_cast<void*>(object))->RemoveWeakRef(this);
  });
  ByName entries = std::move(m_objectInfoByName);
  // A moved-from map is only guaranteed to be in some valid state, so it is emptied explicitly
  // before the old entries, and the pooled instances in them, are released.
  m_objectInfoByName.clear();
  entries.clear();
}

// ---- Python methods ----------------------------------------------------------------------

namespace {

constexpr const char* kCouldNotGet = "Couldn't get object";

// The instance for Python, or the failure: an error already set stays, else RuntimeError.
PyObject* InstanceOrRaise(bool ok, IRoot* instance) {
  // Takes over the reference that the recycler handed out, so it is given back on each way out,
  // including when wrapping fails.
  VellSmartPtr<IRoot> held = VellSmartPtr<IRoot>::Adopt(instance);
  if (ok && held) return VellWrapObjectForPython(held.get());
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, kCouldNotGet);
  return nullptr;
}

bool ExtractKey(PyObject* value, std::wstring& key) {
  return VellExtractWString(value, key) || VellRaiseArgumentError(0, "basestring");
}

// The array form, which bound calls take: no argument tuple is made per request.
PyObject* RecycleOrLoadFast(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  // Three routes lead to the recycler: an exact str uses its remembered normal form, another short
  // str is copied to the stack, and the rest goes through ExtractKey, which raises for arguments
  // that are not text.
  VellObjectRecycler* recycler = VellSelf<VellObjectRecycler>(self);
  if (!recycler || !VellCheckArgumentCountOf(count, 1, 0)) return nullptr;
  PyObject* argument = args[0];
  IRoot* instance = nullptr;
  // Subclasses of str fail the exact check and take the buffer route below.
  if (PyUnicode_CheckExact(argument)) {
    // A str's normal form is remembered for the str: asked again, it is not worked out again.
    VellResPathKey path;
    if (VellExtractArgumentImpl(argument, path, 0)) {
      const bool ok = recycler->RecycleOrLoadNormal(path.spelling->key, &instance);
      return InstanceOrRaise(ok, instance);
    }
    PyErr_Clear();  // one holding a NUL: the characters before it count, as below
  }
  // A short text is copied onto the stack: no allocation for its path.
  wchar_t buffer[256];
  std::wstring path;
  const wchar_t* text = buffer;
  // The strict comparison leaves room for the terminator: 255 characters fit into the 256 slots,
  // and 256 characters go to ExtractKey. The copied text is terminated by hand in the next step.
  if (PyUnicode_Check(argument) && PyUnicode_GET_LENGTH(argument) < Py_ssize_t(std::size(buffer)) &&
      VellCopyUnicodeToWide(argument, buffer)) {
    buffer[PyUnicode_GET_LENGTH(argument)] = L'\0';
  } else {
    // A failed copy may have left an error set. It must be gone before ExtractKey tries again, or
    // a successful request would return with an exception pending.
    PyErr_Clear();
    if (!ExtractKey(argument, path)) return nullptr;
    text = path.c_str();
  }
  const bool ok = recycler->RecycleOrLoad(text, &instance);
  return InstanceOrRaise(ok, instance);
}

// The tuple form only unpacks its arguments into the array form, so both share one argument check
// and one behaviour.
PyObject* PyRecycleOrLoad(PyObject* self, PyObject* args) {
  const VellCall::ArgView view = VellCall::ViewOf(args);
  return RecycleOrLoadFast(self, view.items, view.count);
}

// The variable exists for its initializer, which pairs the two forms while statics are set up; the
// comma expression merely gives it a value.
const bool s_recycleOrLoadFast = (VellRegisterFastMethod(PyRecycleOrLoad, RecycleOrLoadFast), true);

PyObject* PyRecycleOrCopy(PyObject* self, PyObject* args) {
  VellObjectRecycler* recycler = VellSelf<VellObjectRecycler>(self);
  std::wstring key;
  if (!recycler || !VellCheckArgumentCount(args, 2, 0) ||
      !ExtractKey(PyTuple_GET_ITEM(args, 0), key))
    return nullptr;
  IRoot* source = VellUnwrapObjectFromPython(PyTuple_GET_ITEM(args, 1));
  PyErr_Clear();  // a source that is no engine object only fails when the pool is empty
  IRoot* instance = nullptr;
  const bool ok = recycler->RecycleOrCopy(key.c_str(), source, &instance);
  return InstanceOrRaise(ok, instance);
}

// The time comes from the script and is compared with stamps taken from the simulation clock, so
// it has to be on that clock.
PyObject* PyUpdate(PyObject* self, PyObject* args) {
  VellObjectRecycler* recycler = VellSelf<VellObjectRecycler>(self);
  int64_t now = 0;
  if (!recycler || !VellCheckArgumentCount(args, 1, 0) ||
      !VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), now, 0))
    return nullptr;
  recycler->Update(now);
  Py_RETURN_NONE;
}

PyObject* PyClear(PyObject* self, PyObject* args) {
  VellObjectRecycler* recycler = VellSelf<VellObjectRecycler>(self);
  if (!recycler || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  recycler->Clear();
  Py_RETURN_NONE;
}

// The visit cannot be broken off, so after a failure the remaining entries return at once and the
// first Python error stays in place. The list is then dropped whole rather than returned in part.
PyObject* PyGetInfo(PyObject* self, PyObject* args) {
  VellObjectRecycler* recycler = VellSelf<VellObjectRecycler>(self);
  if (!recycler || !VellCheckArgumentCount(args, 0, 0)) return nullptr;
  PyObjectPtr list(PyList_New(0), PyObjectPtr::Adopt);
  if (!list) return nullptr;
  bool failed = false;
  recycler->ForEachEntry([&](const VellObjectRecycler::Entry& entry) {
    if (failed) return;
    // "N" hands the new string's reference to the tuple, and a null string makes the whole call
    // fail. The casts matter because variadic arguments must have exactly the widths the format
    // names.
    PyObjectPtr item(
        Py_BuildValue(
            "(Nkkkkn)",
            PyUnicode_FromWideChar(entry.key.c_str(), static_cast<Py_ssize_t>(entry.key.size())),
            static_cast<unsigned long>(entry.requests), static_cast<unsigned long>(entry.live),
            static_cast<unsigned long>(entry.maxLive), static_cast<unsigned long>(entry.recycled),
            static_cast<Py_ssize_t>(entry.pool.size())),
        PyObjectPtr::Adopt);
    failed = !item || PyList_Append(list.get(), item.get()) != 0;
  });
  return failed ? nullptr : list.Detach();
}

// The class record is given the addresses of these signatures, so they have static storage.
const Ve::FunctionSignature kGetInfoSignature = Ve::FunctionSignature::Of("Any", {});
const Ve::FunctionSignature kUpdateSignature = Ve::FunctionSignature::Of("None", {"long"});
const Ve::FunctionSignature kClearSignature = Ve::FunctionSignature::Of("None", {});

}  // namespace

VELL_DEFINE_CLASS(VellObjectRecycler, "vell", "VellObjectRecycler", "") {
  c.Interface<IVellObjectRecycler>();
  // Scripts may change the limit at any time. It is read anew at each death notice and each
  // Update, so entries already on record follow the new value.
  c.Member("timeLimit", &VellObjectRecycler::timeLimit, Ve::EditReadWrite,
           "Time limit, in seconds, for recycling policy.");
  c.Method("GetInfo", &PyGetInfo,
           "Returns information about the state of the recycler.\nReturns a list of tuples, "
           "where each tuple holds:\n - path\n - number of requests for the path\n - number of "
           "live objects\n - maximum number of live objects\n - number of instances ready to "
           "be recycled",
           &kGetInfoSignature);
  c.Method("RecycleOrLoad", &PyRecycleOrLoad,
           "Get an instance of an object as loaded from the given path. The first time this\nis "
           "called for any given path, the object is simply loaded. Once that instance\nis no "
           "longer in use, the recycler may decide to hang on to it for recycling\nfor later "
           "calls to RecycleOrLoad with the same path.\n\n:param resPath: res path to load\n"
           ":type resPath: basestring\n:rtype: IRoot");
  c.Method("RecycleOrCopy", &PyRecycleOrCopy,
           "Recycles an object if possible, or makes a copy of the srcObj if no recyclable\n"
           "instance exists. When instances copied are no longer in use, the recycler may\n"
           "decide to hang on to them for recycling in later calls to this function with\nthe "
           "same key.\n:param resPath: res path\n:type resPath: basestring\n:param srcObj: "
           "example object\n:type srcObj: IRoot\n:rtype: IRoot");
  c.Method("Update", &PyUpdate,
           "Perform housekeeping, potentially releasing instances held onto for recycling "
           "purposes.\n:param time: current time",
           &kUpdateSignature);
  c.Method("Clear", &PyClear,
           "Clear any recyclable instances as well as history used for determining\nrecycling "
           "policy.",
           &kClearSignature);
}

namespace {
using VellObjectRecyclerObject = RootRefLockWR<VellObjectRecycler>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellObjectRecyclerObject, 0));
}  // namespace
