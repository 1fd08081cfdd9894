// One row per structure-field kind, in the kind's order. Element bytes are reached through
// memcpy only: fields need not be aligned.
#include "serialisation/StructureFieldRows.h"

#include <cstring>

#include "VellHalfFloat.h"

namespace {

// Moves one component between a structure's raw bytes and a format's scalar source or sink.
// StructureFieldRowOf picks a row by kind, and the caller then uses that row's width, read and
// write together. The functions hold no state, and signedness is passed in as u.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <uint32_t kWidth>
void IntegerRead(StructureScalarSource& source, uint8_t* p, bool u) {
  const uint32_t bits = source.Integer(kWidth, u);
  // Shifts fix the byte order whatever the host's: 0x1234 at width 2 stores 0x34, then 0x12.
  // Higher bytes are dropped, so 0xFFFFFFFE at width 1 stores 0xFE.
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  std::memcpy(p, bytes, kWidth);  // little-endian
}
void Int8Write(StructureScalarSink& sink, const uint8_t* p, bool u) {
  // Signedness decides how the same byte widens: 0xFF goes out as 255 when unsigned and as -1 when
  // signed.
  sink.Integer(u ? int64_t{Load<uint8_t>(p)} : int64_t{Load<int8_t>(p)}, 1, u);
}
void Int16Write(StructureScalarSink& sink, const uint8_t* p, bool u) {
  sink.Integer(u ? int64_t{Load<uint16_t>(p)} : int64_t{Load<int16_t>(p)}, 2, u);
}
void Int32Write(StructureScalarSink& sink, const uint8_t* p, bool u) {
  // 64 bits hold both readings of four bytes: 0xFFFFFFFF is 4294967295 unsigned and -1 signed.
  sink.Integer(u ? int64_t{Load<uint32_t>(p)} : int64_t{Load<int32_t>(p)}, 4, u);
}
void Float16Read(StructureScalarSource& source, uint8_t* p, bool) {
  // The source hands over a 32-bit float even for a half; the narrowing to two bytes happens here.
  Store(p, VellFloat32To16(source.Float(true)));
}
void Float16Write(StructureScalarSink& sink, const uint8_t* p, bool) {
  sink.Float(VellFloat16To32(Load<uint16_t>(p)));
}
void Float32Read(StructureScalarSource& source, uint8_t* p, bool) {
  Store(p, source.Float(false));
}
void Float32Write(StructureScalarSink& sink, const uint8_t* p, bool) {
  sink.Float(Load<float>(p));
}
void SharedStringRead(StructureScalarSource& source, uint8_t* p, bool) {
  const VellSharedStringT<char> text = source.Text();
  // Copies the string handle itself, not its characters, so its size must match the 8 bytes given
  // in kRows.
  std::memcpy(p, &text, sizeof text);
}
void SharedStringWrite(StructureScalarSink& sink, const uint8_t* p, bool) {
  sink.Text(reinterpret_cast<const VellSharedStringT<char>*>(p)->c_str());
}
void MatrixRowRead(StructureScalarSource& source, uint8_t* p, bool) {
  // Zeroed first, so elements the source does not set are stored as 0.
  float row[4] = {};
  source.Row(row);
  std::memcpy(p, row, sizeof row);
}
void MatrixRowWrite(StructureScalarSink& sink, const uint8_t* p, bool) {
  float row[4];
  std::memcpy(row, p, sizeof row);
  sink.Row(row);
}
void BoolRead(StructureScalarSource& source, uint8_t* p, bool) {
  // Stores exactly 0 or 1, whereas BoolWrite passes on whatever byte it finds.
  Store(p, static_cast<uint8_t>(source.Bool() ? 1 : 0));
}
void BoolWrite(StructureScalarSink& sink, const uint8_t* p, bool) {
  sink.Bool(Load<uint8_t>(p));
}

// The position is the kind, so reordering rows changes how existing type codes are read: kind 3 is
// the two-byte half float, kind 6 the 16-byte row of four floats.
constexpr StructureFieldRow kRows[8] = {
    {1, IntegerRead<1>, Int8Write},      {2, IntegerRead<2>, Int16Write},
    {4, IntegerRead<4>, Int32Write},     {2, Float16Read, Float16Write},
    {4, Float32Read, Float32Write},      {8, SharedStringRead, SharedStringWrite},
    {16, MatrixRowRead, MatrixRowWrite}, {1, BoolRead, BoolWrite},
};

}  // namespace

const StructureFieldRow& StructureFieldRowOf(uint32_t typeCode) {
  // The mask strips the code's other bits; what remains must stay below 8, the size of the table.
  return kRows[typeCode & kStructureFieldKindMask];
}
