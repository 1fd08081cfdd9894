// The YAML writer: an object graph as a ".red" document. The writer base walks the members; the
// typed writes here queue libyaml events, and the whole document goes to the emitter at the end,
// so that an object's mapping gets its anchor only once a second reference to it turns up.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "ICustomPersist.h"
#include "IRootWriter.h"
#include "IVellStructureList.h"
#include "VellSmartPtr.h"
#include "serialisation/YamlEventQueue.h"

class YamlWriter : public IRootWriter {
  VELL_CLASS(YamlWriter, IRootWriter)

 public:
  YamlWriter() = default;
  ~YamlWriter() override;

  // The texts the writer returns of its own.
  static constexpr const char* kNoObject = "No object to write";
  static constexpr const char* kNoStream = "No stream to write to";

  std::string WriteObject(IRoot* object, IVellStream* stream) override;
  void WriteMemberName(const char* name) override;
  void WriteBool(uint8_t value) override;
  void WriteInt16(int16_t value) override;
  void WriteInt32(int32_t value) override;
  void WriteInt64(int64_t value) override;
  void WriteFloat(float value) override;
  void WriteFloatArray(const float* values, uint32_t count) override;
  void WriteBinaryBlock(ICustomPersist* object, const char* memberName) override;
  void WriteDouble(double value) override;
  void WriteWString(const wchar_t* text) override;
  void WriteString(const char* text) override;
  void WriteReference(IRoot* object) override;
  void WriteIRootClass(IRoot* object, IRoot* defaults) override;
  void BeginList(uint32_t count) override;
  void EndList(uint32_t count) override;
  void WriteStructureList(IVellStructureList* list) override;

  // The document as text in out; the error text as WriteObject's.
  std::string WriteObjectToString(IRoot* object, std::string& out);
  // One flow sequence per row, rows following each other in memory.
  void WriteFloatMatrix(const float* values, uint32_t rows, uint32_t columns);

 private:
  friend class YamlStructureScalarSink;
  void Reset();
  void Plain(std::string_view text) { m_eventQueue.Scalar(text, YamlEventQueue::Style::Plain); }
  void Quoted(std::string_view text) {
    m_eventQueue.Scalar(text, YamlEventQueue::Style::DoubleQuoted);
  }
  void WriteStructureField(const StructureFieldDescriptor& field, const uint8_t* element);

  VellSmartPtr<IVellStream> m_outputStream;
  uint32_t m_anchorCounter = 0;
  YamlEventQueue m_eventQueue;
  // Each object written so far in this document: the queue position of its mapping start.
  std::unordered_map<IRoot*, size_t> m_firstOccurrences;
};
