// The writer side of serialisation: which members of an object are written, in which order
// and through which typed write; the concrete writer decides how each value is encoded.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "IRoot.h"
#include "VellClass.h"
#include "VellSmartPtr.h"
#include "ZorExport.h"

namespace Ve {
struct VarHandler;
}

class IList;
class IVellDict;
class IVellStructureList;
class ICustomPersist;
class IVellStream;

class ZOR_API IRootWriter : public IRoot {
  VELL_CLASS(IRootWriter, IRoot)

 public:
  virtual ~IRootWriter() = default;

  // Creates the file by resource path and writes the graph into it; empty text on success.
  std::string WriteObjectToFile(IRoot* object, const std::wstring& path);
  virtual std::string WriteObject(IRoot* object, IVellStream* stream) = 0;
  virtual void WriteMemberName(const char* name) = 0;
  virtual void WriteBool(uint8_t value) = 0;
  virtual void WriteInt16(int16_t value) = 0;
  virtual void WriteInt32(int32_t value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteFloat(float value) = 0;
  virtual void WriteFloatArray(const float* values, uint32_t count) = 0;
  // Writes the member name itself, then the object's block for it.
  virtual void WriteBinaryBlock(ICustomPersist* object, const char* memberName) = 0;
  virtual void WriteDouble(double value) = 0;
  virtual void WriteWString(const wchar_t* text) = 0;
  virtual void WriteString(const char* text) = 0;
  virtual void WriteReference(IRoot* object) = 0;
  virtual void WriteIRootClass(IRoot* object, IRoot* defaults) = 0;
  virtual void BeginList(uint32_t count) = 0;
  virtual void EndList(uint32_t count) = 0;
  virtual void WriteStructureList(IVellStructureList* list) = 0;

  // The object's persisted members that differ from the defaults (a fresh instance of its
  // class when null).
  void WriteMembers(IRoot* object, IRoot* defaults);
  void WriteList(IList* list);
  void WriteDict(IVellDict* dict);

  std::wstring fileName;
  bool skipDefaults = true;

 protected:
  // A failure that ends the write (the first one counts); the walk stops at the next member.
  void SetWriteError(std::string text);
  bool WriteFailed() const { return !m_writeError.empty(); }
  // What the write reports, then cleared: the failure, else the text logged for the last
  // member written as the error marker, else empty. Called once at the end of every write:
  // it also drops what the write learnt per class (defaults instances among them).
  std::string TakeWriteResult();

 private:
  // A persisted member of a class, in the walk's order (most derived class first), with what
  // comparing and writing it needs, worked out once per class and write.
  struct MemberRow {
    const Ve::VarEntry* entry;
    const Ve::ClassInfo* declaring;
    const Ve::VarHandler* handler;  // null: never equal to its default
    ptrdiff_t offset;               // from the object's root
  };
  struct ClassRows {
    std::vector<MemberRow> rows;
    // Per row, for the class's own defaults instance, filled on first use: the container
    // interface of a contained object that is empty there (1 list, 2 dictionary, 3 structure
    // list; 0 none), and where that interface lies within the contained object when it lies
    // inside it (a base of the member's own type, so at that place in every object of the
    // class), else -1.
    struct EmptyDefault {
      int32_t kind = 0;
      ptrdiff_t interfaceOffset = -1;
    };
    std::vector<EmptyDefault> emptyDefaults;
    bool emptyDefaultsKnown = false;
  };
  ClassRows& RowsOf(IRoot* object);
  void LearnEmptyDefaults(ClassRows& rows, const char* defaultsRoot);
  bool EqualsDefault(const ClassRows& rows, size_t row, char* member, const char* defaultMember,
                     bool classDefaults) const;
  void WriteMember(IRoot* object, const MemberRow& row, void* member, void* defaultMember,
                   bool& stop);
  void WriteUnsupported(const Ve::VarEntry* entry, const Ve::ClassInfo* declaring);
  void WriteContained(IRoot* contained, IRoot* defaults, const Ve::VarEntry* entry);
  IRoot* DefaultsOf(IRoot* object);
  bool IsProxyClass(IRoot* object);

  // What one write learns per class and per member, so a graph of many objects of few classes
  // asks each question once: the defaults instance, whether the class is a proxy, and the
  // container interface (1 list, 2 dictionary, 3 structure list, 0 none) of contained objects.
  std::unordered_map<const Ve::ClassInfo*, VellSmartPtr<IRoot>> m_defaults;
  std::unordered_map<const Ve::ClassInfo*, bool> m_proxyClasses;
  std::unordered_map<const Ve::VarEntry*, int32_t> m_containerKinds;
  std::unordered_map<const Ve::ClassInfo*, ClassRows> m_classRows;
  std::string m_writeError;
  std::string m_markerText;
  int32_t m_depth = 0;
};
