// Class and interface identifiers over the process-wide type-name table.
#include "VellIdentifiers.h"

#include <cstring>

#include "VellStringTable.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorMutex.h"

namespace {

// Turns type and interface names into identifiers holding a pointer to the shared copy of the text
// and its hash. Clsid and IID reach one table through InternTypeName, under one mutex. Mutex and
// table are function statics, made on first use, because identifiers such as those at the end are
// built during static initialisation.
ZorMutex& GetStringTableMutex() {
  // Registers itself for diagnostics.
  static ZorMutex s_mutex("VellTypes", "GetStringTableMutex", 0);
  return s_mutex;
}

// The caller must hold GetStringTableMutex(): the table itself takes no lock.
const char* InternTypeName(const char* text, uint32_t* hash) {
  return VellGetTypeNameTable().Intern(text, hash);
}

}  // namespace

// Never destroyed: identifiers in other static objects point into it up to the very end.
VellStringTable& VellGetTypeNameTable() {
  // False: texts are not compared, so the hash alone decides which stored name comes back.
  static VellStringTable* const s_table = new VellStringTable(false);
  return *s_table;
}

namespace Ve {

const char* EmptyTypeName() {
  return "";
}

Clsid::Clsid() : m_module(EmptyTypeName()), m_name(EmptyTypeName()), m_hash(0) {}

Clsid::Clsid(const char* module, const char* name) {
  ZorMutexScoped lock(GetStringTableMutex());
  // Only the name's hash is kept; the module's is dropped.
  uint32_t moduleHash = 0;
  m_module = InternTypeName(module, &moduleHash);
  m_name = InternTypeName(name, &m_hash);
}

bool Clsid::InitFromString(const char* text) {
  *this = Clsid();
  // The first dot splits: "a.b.C" gives module "a" and name "b.C".
  const char* dot = std::strchr(text, '.');
  if (dot == nullptr) {
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Cannot convert \"%s\" to a valid class id", text);
    return false;
  }
  char* buffer = ZORStrDupWithTracking(text, "buffer", "VellIdentifiers", __LINE__);
  if (buffer == nullptr) {
    return false;
  }
  buffer[dot - text] = '\0';
  {
    ZorMutexScoped lock(GetStringTableMutex());
    uint32_t moduleHash = 0;
    m_module = InternTypeName(buffer, &moduleHash);
    m_name = InternTypeName(buffer + (dot - text) + 1, &m_hash);
  }
  ZORFreeWithTracking(buffer);
  return true;
}

IID::IID() : m_name(EmptyTypeName()), m_hash(0) {}

IID::IID(const char* name) : IID() {
  InitFromString(name);
}

bool IID::InitFromString(const char* name) {
  ZorMutexScoped lock(GetStringTableMutex());
  m_name = InternTypeName(name, &m_hash);
  return true;
}

}  // namespace Ve

// Static objects in other source files cannot rely on these being built before them.
const Ve::IID VellDefaultIID("Default");
const Ve::IID VellRotationIID("Rotation");
const Ve::IID VellDirectionIID("Direction");
const Ve::IID VellColorIID("Color");
const Ve::IID VellMatrixIID("Matrix");
const Ve::IID VellTimeIID("Ve::Time");
