// The structure-field kinds as rows of one table: bytes per component, and how a component's
// bytes are made from a scalar and turned back into one. A format supplies only its scalar
// reads and writes; the rows do the widths, signedness, half floats and byte layout.
#pragma once

#include <cstdint>

#include "IVellStructureList.h"
#include "VellSharedString.h"

// A format's reads of one component's scalar.
class StructureScalarSource {
 public:
  // The component's bits, of which the low width bytes are kept.
  virtual uint32_t Integer(uint32_t width, bool isUnsigned) = 0;
  // half: the value goes into a 16-bit float.
  virtual float Float(bool half) = 0;
  virtual VellSharedStringT<char> Text() = 0;
  virtual void Row(float (&row)[4]) = 0;
  virtual bool Bool() = 0;

 protected:
  ~StructureScalarSource() = default;
};

// A format's writes of one component's scalar.
class StructureScalarSink {
 public:
  // value is the component read as its width and signedness say.
  virtual void Integer(int64_t value, uint32_t width, bool isUnsigned) = 0;
  virtual void Float(float value) = 0;
  virtual void Text(const char* text) = 0;
  virtual void Row(const float (&row)[4]) = 0;
  // The byte stored, as it is (a format may write more than true or false).
  virtual void Bool(uint8_t stored) = 0;

 protected:
  ~StructureScalarSink() = default;
};

struct StructureFieldRow {
  uint32_t width;  // bytes per component
  void (*read)(StructureScalarSource& source, uint8_t* component, bool isUnsigned);
  void (*write)(StructureScalarSink& sink, const uint8_t* component, bool isUnsigned);
};

// The row of a type code's kind.
const StructureFieldRow& StructureFieldRowOf(uint32_t typeCode);
