// The YAML writer and its Python type `vell.YamlWriter`.
#include "serialisation/YamlWriter.h"

#include <cstring>
#include <map>
#include <vector>

#include "IVellClasses.h"
#include "IVellObjectMetadata.h"
#include "IVellStructureList.h"
#include "ZORMemory.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"
#include "serialisation/SerialisationPython.h"
#include "serialisation/SerialisationTexts.h"
#include "serialisation/StructureFieldRows.h"
#include "streams/VellPathArgument.h"
#include "serialisation/VellBase64.h"
#include "serialisation/YamlEvents.h"

namespace {

// Passed to the emitter in EmitTo as the indentation of the finished text.
constexpr int kIndent = 4;
// Key of the nested mapping that WriteIRootClass puts between an object's type and its members.
constexpr const char* kMetadataKey = "__vellmetadata__";

}  // namespace

YamlWriter::~YamlWriter() {
  Reset();
}

// Brings the writer back to an empty document, so the next one numbers its anchors from ID0 again.
// The map of first occurrences must go too: its keys are bare pointers that keep no object alive,
// and a later object at a reused address would be taken for one already written.
void YamlWriter::Reset() {
  m_outputStream = nullptr;
  m_anchorCounter = 0;
  m_eventQueue.Clear();
  m_firstOccurrences.clear();
}

// Runs in two phases: the walk from WriteIRootClass fills the event queue, then EmitTo turns the
// queue into bytes on the stream. Nothing reaches the stream during the walk. An empty string
// returned means success; a null object or stream is refused before any state changes.
std::string YamlWriter::WriteObject(IRoot* object, IVellStream* stream) {
  if (!object) return kNoObject;
  if (!stream) return kNoStream;
  Reset();
  m_outputStream = stream;
  std::string error;
  try {
    m_eventQueue.StreamStart();
    m_eventQueue.DocumentStart();
    WriteIRootClass(object, nullptr);
    m_eventQueue.DocumentEnd();
    m_eventQueue.StreamEnd();
    // A walk that failed (nesting too deep) writes nothing at all.
    const bool failed = WriteFailed();
    // An error can come back here although the walk did not fail. The document is then still
    // emitted, and this error is returned in preference to one from the emitter.
    error = TakeWriteResult();
    if (!failed) {
      std::string emitted = m_eventQueue.EmitTo(stream, kIndent);
      if (error.empty()) error = std::move(emitted);
    }
  } catch (const std::bad_alloc&) {
    (void)TakeWriteResult();
    error = SerialisationText::kOutOfMemory;
  }
  // Drops the stream reference and the queued events as soon as the write is over, also after
  // running out of memory, rather than at the next write.
  Reset();
  return error;
}

// Writes through a temporary memory stream and copies its bytes out. The text is cleared first, so
// it is empty if the stream can't be created or receives nothing.
std::string YamlWriter::WriteObjectToString(IRoot* object, std::string& out) {
  out.clear();
  VellSmartPtr<IVellStream> stream;
  if (!VeClasses->CreateInstance(Ve::Clsid("vell", "MemStream"), IVellStream::IID(),
                                 stream.AsOut()))
    return "out of memory";
  std::string error = WriteObject(object, stream.get());
  const int32_t size = stream->GetSize();
  void* data = nullptr;
  if (size > 0 && stream->LockData(&data, size)) {
    // The pointer leads into the stream's own buffer, so the bytes are copied before the unlock
    // and before the stream is released.
    out.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    stream->UnlockData();
  }
  return error;
}

void YamlWriter::WriteMemberName(const char* name) {
  Plain(name);
}

// The stored byte is written as a signed number, not as a word: 1 gives 1, and 0xFF gives -1.
void YamlWriter::WriteBool(uint8_t value) {
  WriteInt32(static_cast<int8_t>(value));
}

void YamlWriter::WriteInt16(int16_t value) {
  WriteInt32(value);
}

void YamlWriter::WriteInt32(int32_t value) {
  char buffer[kYamlNumberTextSize];
  Plain(YamlInt32Text(value, buffer));
}

void YamlWriter::WriteInt64(int64_t value) {
  char buffer[kYamlNumberTextSize];
  Plain(YamlInt64Text(value, buffer));
}

void YamlWriter::WriteFloat(float value) {
  char buffer[kYamlNumberTextSize];
  Plain(YamlFloatText(value, buffer));
}

void YamlWriter::WriteDouble(double value) {
  char buffer[kYamlNumberTextSize];
  Plain(YamlDoubleText(value, buffer));
}

// A flow sequence, so the numbers stand inside brackets; a count of 0 gives an empty sequence, and
// the values are then not touched.
void YamlWriter::WriteFloatArray(const float* values, uint32_t count) {
  m_eventQueue.SequenceStart(true);
  for (uint32_t i = 0; i < count; ++i) WriteFloat(values[i]);
  m_eventQueue.SequenceEnd();
}

// The outer list is in block style with one WriteFloatArray per row. With 4 columns, row 2 starts
// at values + 8; the row number is widened to size_t first, so that the product can't wrap at 32
// bits.
void YamlWriter::WriteFloatMatrix(const float* values, uint32_t rows, uint32_t columns) {
  BeginList(rows);
  for (uint32_t row = 0; row < rows; ++row)
    WriteFloatArray(values + size_t{row} * columns, columns);
  EndList(rows);
}

// A null text becomes the plain scalar null, while real text is quoted. The word "null" as text
// therefore stays distinct from no text at all.
void YamlWriter::WriteWString(const wchar_t* text) {
  if (!text) {
    Plain("null");
    return;
  }
  Quoted(YamlWideToUtf8(text));
}

// A null text has no scalar of its own: it is written as the empty string.
void YamlWriter::WriteString(const char* text) {
  Quoted(text ? text : "");
}

// Writes the member name itself, and only once there are bytes to write, so an empty or refused
// block leaves no key without a value. The upper limit is there because the encoder takes a signed
// 32-bit length.
void YamlWriter::WriteBinaryBlock(ICustomPersist* object, const char* memberName) {
  const void* data = nullptr;
  uint32_t size = 0;
  if (!object->GetBlock(memberName, &data, &size)) size = 0;
  if (size != 0 && data && size <= static_cast<uint32_t>(INT32_MAX)) {
    WriteMemberName(memberName);
    // Base64 turns each started group of 3 bytes into 4 characters: 5 bytes give (5 + 2) / 3 = 2
    // groups, so 8 characters.
    const size_t capacity = 4 * ((size_t{size} + 2) / 3);
    std::vector<char> text(capacity);
    const uint32_t length =
        VellBase64Encode(static_cast<const uint8_t*>(data), static_cast<int32_t>(size), text.data(),
                         static_cast<uint32_t>(capacity));
    m_eventQueue.BinaryScalar(std::string_view(text.data(), length));
  }
  // Reached on every path, including a failed GetBlock, where the pointer may still be null.
  object->ReleaseBlock(data);
}

// Writes an object in full at its first reference and as an alias afterwards. The first repeat
// puts an anchor on the mapping start already queued, say ID0; a third reference finds that anchor
// and uses it again.
void YamlWriter::WriteReference(IRoot* object) {
  if (!object) {
    Plain("null");
    return;
  }
  // The map compares addresses, and one object can have different addresses through different
  // interfaces. Asking for IRoot gives one address to compare; if the query yields nothing, the
  // pointer passed in is used.
  VellSmartPtr<IRoot> identity;
  object->QueryInterface(IRoot::IID(), identity.AsOut(), VELLQI_SILENT);
  IRoot* root = identity ? identity.get() : object;
  const auto found = m_firstOccurrences.find(root);
  if (found == m_firstOccurrences.end()) {
    WriteIRootClass(root, nullptr);
    return;
  }
  char anchor[24];
  if (!m_eventQueue.HasAnchor(found->second)) {
    snprintf(anchor, sizeof(anchor), "ID%u", m_anchorCounter++);
    m_eventQueue.SetAnchor(found->second, anchor);
  }
  m_eventQueue.Alias(m_eventQueue.AnchorOf(found->second));
}

void YamlWriter::WriteIRootClass(IRoot* object, IRoot* defaults) {
  // Recorded before the members are walked, so that a member leading back to this object finds it
  // and becomes an alias. Recorded later, a cycle would recurse without end.
  m_firstOccurrences[object] = m_eventQueue.MappingStart();
  // The type has to be the first pair of the mapping, because the reader takes the class from
  // there before it can read any member.
  Plain("type");
  Plain(object->ClassType()->clsid->GetName());
  VellSmartPtr<IWeakObject> weak;
  // Metadata is looked up by weak object, so a class without IWeakObject simply gets none. The
  // query is silent because that is a normal case.
  if (VeObjectMetadata && object->QueryInterface(IWeakObject::IID(), weak.AsOut(), VELLQI_SILENT)) {
    if (const IVellObjectMetadata::DataTable* table = VeObjectMetadata->GetDataTable(weak.get())) {
      // Sorted by key, so that the same graph always gives the same text.
      const std::map<std::string_view, std::string_view> sorted(table->mapping.begin(),
                                                                table->mapping.end());
      Plain(kMetadataKey);
      m_eventQueue.MappingStart();
      for (const auto& [key, value] : sorted) {
        Quoted(key);
        Quoted(value);
      }
      m_eventQueue.MappingEnd();
    }
  }
  WriteMembers(object, defaults);
  m_eventQueue.MappingEnd();
}

void YamlWriter::BeginList(uint32_t) {
  m_eventQueue.SequenceStart(false);
}

void YamlWriter::EndList(uint32_t) {
  m_eventQueue.SequenceEnd();
}

// Writes a mapping of two parts: "structure" holds a name, type code and offset for each field,
// and "items" holds one flow sequence per element. The values carry no names, so both parts must
// go through the fields in the same order.
void YamlWriter::WriteStructureList(IVellStructureList* list) {
  const StructureFieldDescriptor* fields = list->GetStructureDefinition();
  const int32_t count = list->Count();
  m_eventQueue.MappingStart();
  WriteMemberName("structure");
  m_eventQueue.SequenceStart(true);
  // The table ends at the first field without a name; a null table counts as having no fields.
  for (const StructureFieldDescriptor* field = fields; field && field->name; ++field) {
    m_eventQueue.SequenceStart(true);
    WriteString(field->name);
    WriteInt32(static_cast<int32_t>(field->typeCode));
    WriteInt32(static_cast<int32_t>(field->offset));
    m_eventQueue.SequenceEnd();
  }
  m_eventQueue.SequenceEnd();
  WriteMemberName("items");
  BeginList(static_cast<uint32_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const auto* element = static_cast<const uint8_t*>(list->GetAt(i));
    m_eventQueue.SequenceStart(true);
    for (const StructureFieldDescriptor* field = fields; field && field->name; ++field)
      WriteStructureField(*field, element);
    m_eventQueue.SequenceEnd();
  }
  EndList(static_cast<uint32_t>(count));
  m_eventQueue.MappingEnd();
}

// The YAML writer's scalars of structure-field components.
class YamlStructureScalarSink final : public StructureScalarSink {
 public:
  explicit YamlStructureScalarSink(YamlWriter& writer) : m_writer(writer) {}
  void Integer(int64_t value, uint32_t width, bool isUnsigned) override {
    // A 32-bit unsigned value may exceed the signed range: 4294967295 would come out as -1 through
    // WriteInt32. The other integers go through the 32-bit write.
    if (width == 4 && isUnsigned)
      m_writer.WriteInt64(value);
    else
      m_writer.WriteInt32(static_cast<int32_t>(value));
  }
  void Float(float value) override { m_writer.WriteFloat(value); }
  void Text(const char* text) override { m_writer.WriteString(text); }
  // A row is a sequence of its own, so a field of several rows becomes a sequence of sequences.
  void Row(const float (&row)[4]) override {
    m_writer.m_eventQueue.SequenceStart(true);
    char buffer[kYamlNumberTextSize];
    for (float f : row) m_writer.Plain(YamlGeneralText(f, buffer));
    m_writer.m_eventQueue.SequenceEnd();
  }
  void Bool(uint8_t stored) override { m_writer.WriteBool(stored); }

 private:
  YamlWriter& m_writer;
};

// The row table chosen by type code supplies the component width and the function that reads it.
// Three components of 4 bytes at offset 8 are read at 8, 12 and 16.
void YamlWriter::WriteStructureField(const StructureFieldDescriptor& field,
                                     const uint8_t* element) {
  const uint32_t components = StructureFieldComponents(field.typeCode);
  const StructureFieldRow& row = StructureFieldRowOf(field.typeCode);
  const bool isUnsigned = (field.typeCode & StructureFieldUnsigned) != 0;
  YamlStructureScalarSink sink(*this);
  // A single component stands as a bare value; only several are wrapped in a sequence.
  if (components > 1) m_eventQueue.SequenceStart(true);
  for (uint32_t i = 0; i < components; ++i)
    row.write(sink, element + field.offset + i * row.width, isUnsigned);
  if (components > 1) m_eventQueue.SequenceEnd();
}

// ---- Python type ---------------------------------------------------------------------------

namespace {

YamlWriter* WriterOf(PyObject* self) {
  return VellSelf<YamlWriter>(self);
}

// The object argument: a wrapper's object or None (borrowed: the wrapper holds it).
bool ExtractObject(PyObject* value, IRoot*& out) {
  return VellExtractArgumentImpl(value, out, 0);
}

// Turns the writer's error text into Python's convention: empty gives None, anything else sets the
// exception and returns null.
PyObject* NoneOrRaise(const std::string& error) {
  if (!error.empty()) {
    PyErr_SetString(VellGetExceptionVellStdRuntimeError(), error.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* PyWriteObjectToString(PyObject* self, PyObject* args) {
  YamlWriter* writer = WriterOf(self);
  IRoot* object = nullptr;
  if (!writer || !VellCheckArgumentCount(args, 1, 0) ||
      !ExtractObject(PyTuple_GET_ITEM(args, 0), object))
    return nullptr;
  std::string text;
  const std::string error = writer->WriteObjectToString(object, text);
  if (!error.empty()) return NoneOrRaise(error);
  // Bytes that are not valid UTF-8 become lone surrogates instead of raising, so the string can be
  // encoded back to the same bytes.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

PyObject* PyWriteObjectToStream(PyObject* self, PyObject* args) {
  YamlWriter* writer = WriterOf(self);
  IRoot* object = nullptr;
  if (!writer || !VellCheckArgumentCount(args, 2, 0) ||
      !ExtractObject(PyTuple_GET_ITEM(args, 0), object))
    return nullptr;
  VellStreamArgument stream;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), stream, 1)) return nullptr;
  // None for the object passes extraction as a null pointer and is refused by WriteObject, which
  // gives the error raised here.
  return NoneOrRaise(writer->WriteObject(object, stream.stream));
}

PyObject* PyWriteObjectToFile(PyObject* self, PyObject* args) {
  YamlWriter* writer = WriterOf(self);
  IRoot* object = nullptr;
  std::wstring path;
  if (!writer || !VellCheckArgumentCount(args, 2, 0) ||
      !ExtractObject(PyTuple_GET_ITEM(args, 0), object) ||
      !VellExtractPathArgument(PyTuple_GET_ITEM(args, 1), path, 1))
    return nullptr;
  // Tested before the path is used, so None is reported without going near the file.
  if (!object) return NoneOrRaise(YamlWriter::kNoObject);
  return NoneOrRaise(writer->WriteObjectToFile(object, path));
}

const Ve::FunctionSignature kToStringSignature =
    Ve::FunctionSignature::Of("basestring", {"IRoot | None"});
const Ve::FunctionSignature kToStreamSignature =
    Ve::FunctionSignature::Of("None", {"IRoot | None", "IVellStream| None"});
const Ve::FunctionSignature kToFileSignature =
    Ve::FunctionSignature::Of("None", {"IRoot | None", "basestring"});

}  // namespace

VELL_DEFINE_CLASS(YamlWriter, "vell", "YamlWriter",
                  "YamlWriter writes vell objects to red files.") {
  c.Parent<IRootWriter>();
  c.Member("skipDefaults", &YamlWriter::skipDefaults, Ve::EditReadWrite,
           "If set (default) then attributes with default values are not written out.");
  c.Method("WriteObjectToString", &PyWriteObjectToString,
           "Returns a string representation of an object in yaml format.\n"
           ":param obj: The object to write\n:returns: A string in yaml format.",
           &kToStringSignature);
  c.Method("WriteObjectToStream", &PyWriteObjectToStream,
           "Writes a string representation of an object in yaml format to the given stream.\n"
           ":param obj: The object to write\n:param stream: An IVellStream object\n",
           &kToStreamSignature);
  c.Method("WriteObjectToFile", &PyWriteObjectToFile,
           "Writes a string representation of an object in yaml format to the given file.\n"
           ":param obj: The object to write\n:param filename: The name of the file\n",
           &kToFileSignature);
}

namespace {

VellRegisterClass s_yamlWriterClass(VELL_CLASS_REGISTRATION(RootRefLockWR<YamlWriter>, 0));

}  // namespace
