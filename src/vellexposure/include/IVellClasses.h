// The class registry's interface and the singleton `VeClasses`: registration, lookup by id
// and by name, creation, the generic QueryInterface walk, live counts, name indexes and the
// deferred-deletion queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IRoot.h"
#include "VellReflection.h"
#include "ZorExport.h"

class ICopier;
using VellPreCopyCallback = int32_t (*)(IRoot* source, IRoot** destination, ICopier* copier,
                                        void* userData);
using VellPostCopyCallback = void (*)(IRoot* source, IRoot** destination, ICopier* copier,
                                      void* userData);

class IVellClasses : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellClasses)

  virtual void RegisterClasses(const std::vector<Ve::ClassRegistration>& registrations) = 0;
  // A list ended by a record whose info is null.
  virtual void RegisterClass(const Ve::ClassRegistration* registrations) = 0;
  virtual void UnregisterClasses(const std::vector<Ve::ClassRegistration>& registrations) = 0;
  virtual void UnregisterClsids(const Ve::ClassRegistration* registrations) = 0;
  virtual const Ve::ClassRegistration* FindRegistration(const Ve::Clsid& clsid) = 0;
  virtual const Ve::Clsid* FindRegistrationByName(const char* className) = 0;
  // The module is ignored: class names are unique across modules.
  virtual bool GetClsidByName(Ve::Clsid& out, const char* module, const char* className) = 0;
  virtual bool CreateInstance(const Ve::Clsid& clsid, const Ve::IID& iid, void** out) = 0;
  virtual bool CreateInstanceByName(const char* className, const Ve::IID& iid, void** out) = 0;
  virtual bool QueryInterface(IRoot* base, const Ve::IID& iid, void** out,
                              const Ve::ClassInfo* info, int32_t flags) = 0;
  // On a hit *partOffset is the offset of the declaring class's part.
  virtual const Ve::VarEntry* FindMember(const char* name, const Ve::ClassInfo* info,
                                         uint32_t* partOffset) = 0;
  virtual void AddLiveCount(IRoot* object, int32_t deltaA, int32_t deltaB) = 0;
  virtual bool CopyObject(IRoot* source, IRoot** destination, VellPreCopyCallback preCopy,
                          void* preCopyData, VellPostCopyCallback postCopy, void* postCopyData) = 0;
  virtual bool CloneObject(IRoot* source, IRoot** destination) = 0;
  virtual void ProcessPendingDeletes() = 0;
  virtual void ProcessAllPendingDeletes() = 0;
  virtual void SetPendingDeletesEnabled(bool enabled) = 0;
  virtual bool GetPendingDeletesEnabled() = 0;
  virtual void AddClassPair(uintptr_t first, uintptr_t second) = 0;
  // Built on first use and cached in the record; safe to call from several threads.
  virtual VellRttiType* GetRtti(const Ve::ClassInfo* info) = 0;

  using IRoot::QueryInterface;

 protected:
  ~IVellClasses() = default;
};

// The registry singleton, set when it is built (by a static initialiser of the library).
ZOR_API extern IVellClasses* VeClasses;

// Queues the object for destruction by the next pending-delete pass. False (the caller
// destroys it) when deferral is off or the caller is not the registry's main thread.
ZOR_API bool VellAddPendingDelete(IRoot* object);

// Creation by class identifier; on success *out holds exactly one reference.
ZOR_API bool VellCreateInstance(const Ve::Clsid& clsid, const Ve::IID& iid, void** out);

// The copy behind CopyObject and CloneObject, installed by the copier's translation unit.
using VellObjectCopyFunction = bool (*)(IRoot* source, IRoot** destination,
                                        VellPreCopyCallback preCopy, void* preCopyData,
                                        VellPostCopyCallback postCopy, void* postCopyData);
ZOR_API void VellSetObjectCopyFunction(VellObjectCopyFunction function);
