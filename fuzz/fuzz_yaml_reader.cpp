// YAML object files from an untrusted source: every input is read directly, then cached and
// built from the root and the first proxied markers; what is built is written back out.
#include <cstddef>
#include <cstdint>

#include "IVellClasses.h"
#include "IVellStream.h"
#include "VellClass.h"
#include "python/VellModuleRegistry.h"
#include "serialisation/YamlReader.h"
#include "serialisation/YamlWriter.h"

namespace {

template <class I>
VellSmartPtr<I> Make(const char* className) {
  // Creation goes by name, so the entry registers the classes before its first call here.
  VellSmartPtr<I> object;
  VeClasses->CreateInstanceByName(className, I::IID(), object.AsOut());
  return object;
}

VellSmartPtr<IVellMemStream> StreamOf(const uint8_t* data, size_t size) {
  VellSmartPtr<IVellMemStream> stream = Make<IVellMemStream>("MemStream");
  if (size) stream->Write(data, static_cast<int32_t>(size));
  // Writing leaves the position at the end, so the stream is rewound for its reader.
  stream->Seek(0, 0);
  return stream;
}

// Null is accepted because an input may build nothing. The text itself is dropped; only producing
// it matters.
void WriteBack(IRoot* object) {
  if (!object) return;
  RootNoLock<YamlWriter> writer;
  std::string text;
  writer.WriteObjectToString(object, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    VeClasses->RegisterClasses(VellModuleClassRegistrations());
    return true;
  }();
  (void)registered;
  VellSmartPtr<IVellObjectBuilder> builder = Make<IVellObjectBuilder>("YamlReader");
  auto* reader = static_cast<YamlReader*>(builder.get());
  // One reader serves both modes, but each read gets a fresh stream because reading moves the
  // position. The temporary stream lives until the full expression ends, so it outlasts the read.
  for (bool strict : {false, true}) {
    reader->isStrict = strict;
    VellSmartPtr<IRoot> direct =
        VellSmartPtr<IRoot>::Adopt(reader->ReadFromStream(StreamOf(data, size).get()));
    WriteBack(direct.get());
  }
  // The loop leaves strict mode on, so it is turned off again before caching.
  reader->isStrict = false;
  if (!reader->ReadForCachingFromStream(StreamOf(data, size).get())) return 0;
  // Markers 0, 1 and 2 are tried whether or not the input defines them.
  for (int32_t marker = 0; marker < 3; ++marker) {
    VellSmartPtr<IRoot> made = VellSmartPtr<IRoot>::Adopt(reader->CreateObject(marker, nullptr));
    WriteBack(made.get());
  }
  return 0;
}
