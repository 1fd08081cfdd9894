// The black writer: object graphs as black files. Texts go into two tables in order of first
// use, objects are numbered as first reached, and every object body is written in place into
// one buffer with its length patched in afterwards.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "IRootWriter.h"
#include "serialisation/SerialisationPython.h"

class BlackWriter : public IRootWriter {
  VELL_CLASS(BlackWriter, IRootWriter)

 public:
  std::string WriteObject(IRoot* object, IVellStream* stream) override;
  void WriteMemberName(const char* name) override;
  void WriteBool(uint8_t value) override { Emit(value); }
  void WriteInt16(int16_t value) override { Emit(value); }
  void WriteInt32(int32_t value) override { Emit(value); }
  void WriteInt64(int64_t value) override { Emit(value); }
  void WriteFloat(float value) override { Emit(value); }
  void WriteFloatArray(const float* values, uint32_t count) override;
  void WriteBinaryBlock(ICustomPersist* object, const char* memberName) override;
  void WriteDouble(double value) override { Emit(value); }
  void WriteWString(const wchar_t* text) override { Emit(AddWString(text)); }
  void WriteString(const char* text) override { Emit(AddString(text)); }
  void WriteReference(IRoot* object) override;
  void WriteIRootClass(IRoot* object, IRoot* defaults) override;
  void BeginList(uint32_t count) override { Emit(count); }
  void EndList(uint32_t) override {}
  void WriteStructureList(IVellStructureList* list) override;
  void WriteFloatMatrix(const float* values, uint32_t rows, uint32_t columns);

  // Null texts are written as "".
  uint16_t AddString(const char* text);
  uint16_t AddWString(const wchar_t* text);
  // Overwrites each string slot of the copy with its text's index and six zero bytes.
  void ReplaceStringsInStructureList(IVellStructureList* list, char* copy);

  const std::vector<std::string>& GetStringTable() const { return stringTable; }
  const std::vector<std::wstring>& GetWStringTable() const { return wstringTable; }

  // The Python surface.
  VellFailureText PyWriteObjectToStream(IRoot* object, VellStreamArgument stream);
  VellFailureText PyWriteObjectToFile(IRoot* object, std::wstring path);
  std::vector<std::string> PyGetStrings() { return stringTable; }
  std::vector<std::wstring> PyGetWStrings() { return wstringTable; }

 private:
  template <class T>
  void Emit(const T& value) {
    Emit(&value, sizeof(T));
  }
  void Emit(const void* bytes, size_t size) {
    m_body.append(static_cast<const char*>(bytes), size);
  }
  template <class Map, class Table, class Text>
  uint16_t Intern(Map& index, Table& table, Text text);
  void Clear();
  bool WriteFile(IVellStream* stream);

  // Looked up by view, so finding a text allocates nothing.
  template <class Char>
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::basic_string_view<Char> text) const {
      return std::hash<std::basic_string_view<Char>>{}(text);
    }
  };
  template <class Char>
  using TextIndex =
      std::unordered_map<std::basic_string<Char>, uint16_t, TextHash<Char>, std::equal_to<>>;

  TextIndex<char> stringIndex;
  std::vector<std::string> stringTable;
  TextIndex<wchar_t> wstringIndex;
  std::vector<std::wstring> wstringTable;
  std::unordered_map<IRoot*, uint32_t> objectIds;
  // Member and class names live as long as their class records: found by address, in a
  // small direct-mapped cache before the text table.
  struct NameSlot {
    const char* name = nullptr;
    uint16_t index = 0;
  };
  static constexpr size_t kNameSlots = 256;
  NameSlot m_nameSlots[kNameSlots];
  std::string m_body;  // the object stream
};
