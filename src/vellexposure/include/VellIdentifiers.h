// Class and interface identifiers. Both carry the FNV-1 hash of their name (terminating zero
// included) and compare, order and hash by it alone; the names are interned once per process,
// so an identifier is a small value that can be copied freely and compared in one instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ZorExport.h"

namespace Ve {

class Clsid {
 public:
  // The empty identifier: module and name the shared empty text, hash 0.
  ZOR_API Clsid();
  // Interns both names under the type-name lock; the module does not enter the hash.
  ZOR_API Clsid(const char* module, const char* name);

  // "module.Class": splits at the first dot (the name keeps any later dots). Without a dot
  // logs "Cannot convert \"%s\" to a valid class id" and leaves the identifier empty.
  ZOR_API bool InitFromString(const char* text);

  bool IsEqual(const Clsid& other) const { return m_hash == other.m_hash; }
  bool operator==(const Clsid& other) const { return m_hash == other.m_hash; }
  bool operator<(const Clsid& other) const { return m_hash < other.m_hash; }
  explicit operator bool() const { return m_hash != 0; }

  const char* GetModule() const { return m_module; }
  const char* GetName() const { return m_name; }
  uint32_t GetHash() const { return m_hash; }

 private:
  const char* m_module;
  const char* m_name;
  uint32_t m_hash;
};

class IID {
 public:
  ZOR_API IID();
  ZOR_API explicit IID(const char* name);

  // Always succeeds: any text is a valid interface name.
  ZOR_API bool InitFromString(const char* name);

  bool IsEqual(const IID& other) const { return m_hash == other.m_hash; }
  bool operator==(const IID& other) const { return m_hash == other.m_hash; }
  bool operator<(const IID& other) const { return m_hash < other.m_hash; }
  explicit operator bool() const { return m_hash != 0; }

  const char* GetName() const { return m_name; }
  uint32_t GetHash() const { return m_hash; }

 private:
  const char* m_name;
  uint32_t m_hash;
};

// The shared empty text of empty identifiers (and of the empty shared string).
ZOR_API const char* EmptyTypeName();

}  // namespace Ve

template <>
struct std::hash<Ve::Clsid> {
  size_t operator()(const Ve::Clsid& id) const noexcept { return id.GetHash(); }
};
template <>
struct std::hash<Ve::IID> {
  size_t operator()(const Ve::IID& id) const noexcept { return id.GetHash(); }
};

// Member-kind identifiers: what a plain value member means. Only the matrix tag changes
// behaviour (a float array tagged with it is shaped as rows).
ZOR_API extern const Ve::IID VellDefaultIID;
ZOR_API extern const Ve::IID VellRotationIID;
ZOR_API extern const Ve::IID VellDirectionIID;
ZOR_API extern const Ve::IID VellColorIID;
ZOR_API extern const Ve::IID VellMatrixIID;
ZOR_API extern const Ve::IID VellTimeIID;

// Inside an interface: `VELL_INTERFACE_ID(IFoo)` gives `IFoo::IID()`, one function-local
// static shared by every translation unit.
#define VELL_INTERFACE_ID(Name)        \
  static const Ve::IID& IID() {        \
    static const Ve::IID s_iid(#Name); \
    return s_iid;                      \
  }

// The identifier of an interface known only by name (its declaration lives in a higher layer):
// identifiers compare by hash, so this equals `IName::IID()` wherever IName is declared.
#define VELL_IID_BY_NAME(Name)         \
  ([]() -> const Ve::IID& {            \
    static const Ve::IID s_iid(#Name); \
    return s_iid;                      \
  }())
