// The reader side of serialisation: the typed reads every object reader implements (the base
// fills members through them), reading a stream, building fresh graphs from input read once,
// and the exceptions through which reading fails.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "IRoot.h"
#include "IVellStream.h"
#include "VellReflection.h"
#include "ZorExport.h"

class IList;
class IVellDict;
class IVellStructureList;
class ICustomPersist;
class INotify;
class IVellStream;

// Every failure while reading; caught by the reader's outermost operation.
class ZOR_API IRootReaderException : public std::exception {
 public:
  explicit IRootReaderException(std::string message) : m_message(std::move(message)) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

// Only for a member name the class lacks, so a reader can skip that value.
class ZOR_API InvalidAttributeException : public IRootReaderException {
 public:
  using IRootReaderException::IRootReaderException;
};

// The typed reads a reader offers to the member handlers (no IRoot part). Every read throws
// IRootReaderException on bad input.
class IRootReaderBase {
 public:
  virtual ~IRootReaderBase() = default;

  // Persisted members only, the class first, then each parent; partOffset grows by the
  // parent-part offsets passed. Readers do not replace it.
  ZOR_API virtual const Ve::VarEntry* FindEntry(const char* name, const Ve::ClassInfo* info,
                                                int32_t& partOffset);
  virtual void ReadDouble(double& out) = 0;
  virtual void ReadFloat(float& out) = 0;
  virtual void ReadBool(bool& out) = 0;
  virtual void ReadUInt8(uint8_t& out) = 0;
  virtual void ReadInt16(int16_t& out) = 0;
  virtual void ReadInt32(int32_t& out) = 0;
  virtual void ReadUInt32(uint32_t& out) = 0;
  virtual void ReadInt64(int64_t& out) = 0;
  // Owned by the reader, valid at least until the next read; may be null.
  virtual const char* ReadString() = 0;
  virtual const wchar_t* ReadWString() = 0;
  virtual void ReadBinaryBlock(ICustomPersist* object, const char* memberName) = 0;
  virtual void ReadFloatArray(float* destination, uint32_t count) = 0;
  virtual void ReadList(IList* list) = 0;
  virtual void ReadDict(IVellDict* dict) = 0;
  virtual void ReadStructureList(IVellStructureList* list) = 0;
  // Into an existing (contained) object.
  virtual void ReadIRoot(IRoot* existing) = 0;
  // Null, an object read before, or a new one; one reference for the caller.
  virtual IRoot* ReadIRootClass() = 0;

  // Reads one member's value into the object; notifyTarget (may be null) is told of members
  // flagged for notification.
  ZOR_API void HandleProperty(const char* name, IRoot* object, INotify* notifyTarget);
  // HandleProperty once the member is found: entry is FindEntry's answer for name and member
  // its address in the object (for readers that remember the lookup).
  ZOR_API void HandleEntry(const char* name, IRoot* object, void* member,
                           const Ve::VarEntry* entry, INotify* notifyTarget);

  // The member address FindEntry's results give.
  ZOR_API static void* MemberAddress(IRoot* object, const Ve::VarEntry* entry, int32_t partOffset);
};

// One handler per value type code; null where the code has none.
using VellPropertyHandler = void (*)(IRootReaderBase* reader, void* member,
                                     const Ve::VarEntry* entry);
ZOR_API VellPropertyHandler VellGetPropertyHandler(int32_t code);

class IRootReader : public IRoot {
 public:
  VELL_INTERFACE_ID(IRootReader)

  // The root with one reference; null on failure (GetLastError says why) or for a null root.
  virtual IRoot* ReadFromStream(IVellStream* stream) = 0;
  // Keeps the whole input so graphs can be made from it repeatedly (IVellObjectBuilder).
  virtual bool ReadForCachingFromStream(IVellStream* stream) = 0;
  virtual void SetFileName(const wchar_t* name) = 0;
  virtual void SetDoInitialize(bool doInitialize) = 0;
  // A negative value is stored as 0.
  virtual void SetTimeSlice(float seconds) = 0;
  virtual std::string GetLastError() = 0;

 protected:
  ~IRootReader() = default;
};

class IVellObjectBuilder : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellObjectBuilder)

  // A fresh graph from the marker (0: the root); may yield, and waits while another tasklet
  // creates from this builder. The requester (may be null) only decides whether a refusal
  // is logged.
  virtual IRoot* CreateObjectWithYield(int32_t marker, IRoot* requester) = 0;
  // The same without yielding: fails at once while another tasklet creates.
  virtual IRoot* CreateObject(int32_t marker, IRoot* requester) = 0;
  virtual void NotifyDestroy(int32_t marker, IRoot* requester) = 0;
  virtual void NotifySelected(int32_t marker, IRoot* requester) = 0;
  virtual std::string GetLastError() = 0;

 protected:
  ~IVellObjectBuilder() = default;
};
