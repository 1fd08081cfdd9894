// Black files in memory for the native tests: write a graph to bytes, read bytes back, and a
// byte builder for crafted files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "IVellStream.h"
#include "serialisation/BlackReader.h"
#include "serialisation/BlackWriter.h"
#include "serialisation_zoo.h"

inline VellSmartPtr<IVellMemStream> NewMemStream() {
  return MakeObject<IVellMemStream>("MemStream");
}

inline VellSmartPtr<IVellMemStream> StreamOf(const std::string& bytes) {
  VellSmartPtr<IVellMemStream> stream = NewMemStream();
  if (!bytes.empty()) stream->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream->Seek(0, 0);
  return stream;
}

inline std::string BytesOf(IVellStream* stream) {
  std::string bytes(static_cast<size_t>(stream->GetSize()), '\0');
  stream->Seek(0, 0);
  if (!bytes.empty()) stream->Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  return bytes;
}

// The file of the graph; the writer's error text goes to *error when given.
inline std::string WriteBlack(IRoot* object, std::string* error = nullptr) {
  RootNoLock<BlackWriter> writer;
  VellSmartPtr<IVellMemStream> stream = NewMemStream();
  const std::string text = writer.WriteObject(object, stream.get());
  if (error)
    *error = text;
  else
    EXPECT_EQ(text, "");
  return BytesOf(stream.get());
}

// A reader with its one reference (its builder interface is its primary part).
struct HeldReader {
  VellSmartPtr<IVellObjectBuilder> builder =
      (RegisterZooOnce(), MakeObject<IVellObjectBuilder>("BlackReader"));
  BlackReader* operator->() const { return static_cast<BlackReader*>(builder.get()); }
  BlackReader* get() const { return operator->(); }
};

// The graph read from the bytes; the reader's error text goes to *error when given.
inline VellSmartPtr<IRoot> ReadBlack(const std::string& bytes, std::string* error = nullptr) {
  HeldReader reader;
  VellSmartPtr<IVellMemStream> stream = StreamOf(bytes);
  VellSmartPtr<IRoot> object = VellSmartPtr<IRoot>::Adopt(reader->ReadFromStream(stream.get()));
  if (error) *error = reader->GetLastError();
  return object;
}

// Little-endian pieces of a crafted file.
struct Bytes {
  std::string b;
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& f32(float v) { return raw(&v, 4); }
  Bytes& text(const std::string& t) {
    b += t;
    b += '\0';
    return *this;
  }
  Bytes& add(const std::string& more) {
    b += more;
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    b.append(static_cast<const char*>(p), n);
    return *this;
  }
};

// Magic, version, the narrow table of the texts and an empty wide table.
inline Bytes BlackHeader(std::initializer_list<std::string> texts) {
  Bytes table;
  table.u16(static_cast<uint16_t>(texts.size()));
  for (const std::string& t : texts) table.text(t);
  Bytes file;
  file.u32(0xB1ACF11E).u32(1).u32(static_cast<uint32_t>(table.b.size())).add(table.b);
  file.u32(2).u16(0);
  return file;
}

// An object body: length, class index, then the members' bytes.
inline std::string Body(uint16_t classIndex, const std::string& members) {
  Bytes body;
  body.u32(static_cast<uint32_t>(2 + members.size())).u16(classIndex).add(members);
  return body.b;
}
