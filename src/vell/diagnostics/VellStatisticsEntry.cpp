/*
 * Exposes a statistic to Python as an object that may or may not have a core entry behind it.
 * Name, description, reset flag and type are read from the core entry when there is one and
 * otherwise from settings stored in the object; setters write both. GetOrCreateStatsEntry builds
 * the core entry from those settings. A shared set holds each object that points at a core entry,
 * so that ForgetEntry can detach them when that entry is destroyed. For this to work, m_statsEntry
 * has to change together with the set.
 */
#include "diagnostics/VellStatisticsEntry.h"

#include <Python.h>

#include <new>
#include <unordered_set>

#include "PyCpp.h"
#include "ZORMemory.h"
#include "ZorStatistics.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"

namespace {

constexpr char kTypeRange[] = "type must be 0 to 3";

// Every Python entry that points at a core entry, so that a destroyed core entry is let go.
std::unordered_set<VellStatisticsEntry*>& Pointing() {
  // Not deleted here, so objects and core entries that die during static teardown can still use
  // the set.
  static auto* s_pointing = new std::unordered_set<VellStatisticsEntry*>;
  return *s_pointing;
}

VellStatisticsEntry* EntryOf(PyObject* self) {
  // Callers hand a null result on as nullptr, which tells Python that an exception was raised.
  return VellSelf<VellStatisticsEntry>(self);
}

// Text members: the core entry's when there is one, else the stored setting.
template <std::string VellStatisticsEntry::*Field,
          const std::string& (ZorStaticStatisticsEntry::*Get)() const,
          void (ZorStaticStatisticsEntry::*Set)(const char*)>
struct TextMember {
  static PyObject* Getter(PyObject* self) {
    VellStatisticsEntry* entry = EntryOf(self);
    if (!entry) return nullptr;
    // Both branches are lvalues of the same string type, so the reference binds to the existing
    // text without a copy.
    const std::string& text = entry->m_statsEntry ? (entry->m_statsEntry->*Get)() : entry->*Field;
    return PyCpp::FromUtf8(text.c_str());
  }
  static PyObject* Setter(PyObject* self, PyObject* value) {
    VellStatisticsEntry* entry = EntryOf(self);
    std::string text;
    // A value that does not convert leaves both the stored setting and the core entry as they
    // were.
    if (!entry || !VellExtractArgumentImpl(value, text, 0)) return nullptr;
    // The setting is stored even when a core entry exists, so after that entry is destroyed the
    // getter falls back to the text last set here.
    entry->*Field = text;
    if (entry->m_statsEntry) (entry->m_statsEntry->*Set)(text.c_str());
    Py_RETURN_NONE;
  }
};
using NameMember = TextMember<&VellStatisticsEntry::m_name, &ZorStaticStatisticsEntry::GetName,
                              &ZorStaticStatisticsEntry::SetName>;
using DescriptionMember =
    TextMember<&VellStatisticsEntry::m_description, &ZorStaticStatisticsEntry::GetDescription,
               &ZorStaticStatisticsEntry::SetDescription>;

PyObject* GetResetPerFrame(PyObject* self) {
  VellStatisticsEntry* entry = EntryOf(self);
  if (!entry) return nullptr;
  return PyBool_FromLong(entry->m_statsEntry ? entry->m_statsEntry->GetResetPerFrame()
                                             : entry->m_resetPerFrame);
}

PyObject* SetResetPerFrame(PyObject* self, PyObject* value) {
  VellStatisticsEntry* entry = EntryOf(self);
  bool flag = false;
  if (!entry || !VellExtractArgumentImpl(value, flag, 0)) return nullptr;
  entry->m_resetPerFrame = flag;
  if (entry->m_statsEntry) entry->m_statsEntry->SetResetPerFrame(flag);
  Py_RETURN_NONE;
}

PyObject* GetType(PyObject* self) {
  VellStatisticsEntry* entry = EntryOf(self);
  if (!entry) return nullptr;
  const ZorStatisticsType_t type =
      entry->m_statsEntry ? entry->m_statsEntry->GetType() : entry->m_type;
  return PyLong_FromLong(static_cast<long>(type));
}

// Only the four types have names and per-type handling.
PyObject* SetType(PyObject* self, PyObject* value) {
  VellStatisticsEntry* entry = EntryOf(self);
  int32_t type = 0;
  if (!entry || !VellExtractArgumentImpl(value, type, 0)) return nullptr;
  // The check comes before both writes: -1 or 4 raises ValueError and changes nothing.
  if (type < 0 || type > 3) {
    PyErr_SetString(PyExc_ValueError, kTypeRange);
    return nullptr;
  }
  entry->m_type = static_cast<ZorStatisticsType_t>(type);
  if (entry->m_statsEntry) entry->m_statsEntry->SetType(entry->m_type);
  Py_RETURN_NONE;
}

PyObject* GetValue(PyObject* self) {
  VellStatisticsEntry* entry = EntryOf(self);
  if (!entry) return nullptr;
  // Reading does not create a core entry; without one the value is 0.0, and so is the peak.
  return PyFloat_FromDouble(entry->m_statsEntry ? entry->m_statsEntry->GetValue() : 0.0);
}

PyObject* GetPeak(PyObject* self) {
  VellStatisticsEntry* entry = EntryOf(self);
  if (!entry) return nullptr;
  return PyFloat_FromDouble(entry->m_statsEntry ? entry->m_statsEntry->GetPeak() : 0.0);
}

}  // namespace

VellStatisticsEntry::VellStatisticsEntry() = default;

VellStatisticsEntry::~VellStatisticsEntry() {
  // An object is in the set exactly while its pointer is non-null. The core entry itself is not
  // destroyed here, as other objects may point at it.
  if (m_statsEntry) Pointing().erase(this);
}

// Only a change between null and non-null touches the set: null to A inserts, A to B leaves the
// membership as it is, and B to null erases.
void VellStatisticsEntry::PointAt(ZorStaticStatisticsEntry* entry) {
  if (!m_statsEntry && entry) Pointing().insert(this);
  if (m_statsEntry && !entry) Pointing().erase(this);
  m_statsEntry = entry;
}

// Several objects can point at the same core entry, so the walk goes through the whole set.
void VellStatisticsEntry::ForgetEntry(ZorStaticStatisticsEntry* entry) {
  auto& pointing = Pointing();
  for (auto it = pointing.begin(); it != pointing.end();) {
    if ((*it)->m_statsEntry == entry) {
      (*it)->m_statsEntry = nullptr;
      // The pointer is nulled and the element erased by hand because PointAt(nullptr) would erase
      // it from the set under this iterator. The returned iterator continues the walk.
      it = pointing.erase(it);
    } else {
      ++it;
    }
  }
}

// Builds the core entry on first need and returns the same one afterwards. If it has been
// destroyed in the meantime, the pointer is null again and a new one is made from the stored
// settings.
ZorStaticStatisticsEntry* VellStatisticsEntry::GetOrCreateStatsEntry() {
  if (m_statsEntry) return m_statsEntry;
  void* memory =
      ZORMallocWithTracking(sizeof(ZorStaticStatisticsEntry), "m_statsEntry", __FILE__, __LINE__);
  // On failure nothing has changed, so a later call can try again. Callers must expect null.
  if (!memory) return nullptr;
  PointAt(new (memory) ZorStaticStatisticsEntry(m_name.c_str(), m_resetPerFrame, m_type,
                                                m_description.c_str()));
  return m_statsEntry;
}

VELL_DEFINE_CLASS_WITH_IID(VellStatisticsEntry, "vell", "ZorStatisticsEntry", "ZorStatisticsEntry",
                           "Statistic entry") {
  using Ve::EditRead;
  using Ve::EditReadWrite;
  c.Property("name", Ve::VarStdString, &NameMember::Getter, &NameMember::Setter, EditReadWrite,
             "Name of statistic");
  c.Property("description", Ve::VarStdString, &DescriptionMember::Getter,
             &DescriptionMember::Setter, EditReadWrite, "Description of statistic");
  c.Property("resetPerFrame", Ve::VarBool, &GetResetPerFrame, &SetResetPerFrame, EditReadWrite,
             "If set, the statistic is reset every frame");
  c.Property("type", Ve::VarInt, &GetType, &SetType, EditReadWrite,
             "Type of statistic (time, low counter, high counter, memory)");
  // With no setter, value and peak are read-only to scripts; the methods below are the way to
  // change them.
  c.Property("value", Ve::VarDouble, &GetValue, nullptr, EditRead, "Value of statistic");
  c.Property("peak", Ve::VarDouble, &GetPeak, nullptr, EditRead, "Peak value of statistic");
  c.Method("Inc", VellTypedMethod<&VellStatisticsEntry::Inc>, "Increment counter by 1",
           &VellSignatureOf<&VellStatisticsEntry::Inc>());
  c.Method("Dec", VellTypedMethod<&VellStatisticsEntry::Dec>, "Decrement counter by 1",
           &VellSignatureOf<&VellStatisticsEntry::Dec>());
  c.Method("Add", VellTypedMethod<&VellStatisticsEntry::Add>,
           "Add the given value to the statistic", &VellSignatureOf<&VellStatisticsEntry::Add>());
  c.Method("Set", VellTypedMethod<&VellStatisticsEntry::Set>,
           "Set the statistic to the given value", &VellSignatureOf<&VellStatisticsEntry::Set>());
  c.Method("ResetPeak", VellTypedMethod<&VellStatisticsEntry::ResetPeak>,
           "Resets the statistic peak value", &VellSignatureOf<&VellStatisticsEntry::ResetPeak>());
}

namespace {
// A namespace-scope object, so the class is registered during static initialisation without an
// explicit call.
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellStatisticsEntryObject, 0));
}  // namespace
