// Black files from an untrusted source: every input is cached by a black reader, which then
// builds the root and the first proxied objects; what it builds is written back out.
#include <cstddef>
#include <cstdint>

#include "IVellClasses.h"
#include "IVellStream.h"
#include "VellClass.h"
#include "python/VellModuleRegistry.h"
#include "serialisation/BlackReader.h"
#include "serialisation/BlackWriter.h"

namespace {

template <class I>
VellSmartPtr<I> Make(const char* className) {
  VellSmartPtr<I> object;
  VeClasses->CreateInstanceByName(className, I::IID(), object.AsOut());
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    VeClasses->RegisterClasses(VellModuleClassRegistrations());
    return true;
  }();
  (void)registered;
  VellSmartPtr<IVellMemStream> stream = Make<IVellMemStream>("MemStream");
  if (size) stream->Write(data, static_cast<int32_t>(size));
  stream->Seek(0, 0);
  VellSmartPtr<IVellObjectBuilder> builder = Make<IVellObjectBuilder>("BlackReader");
  auto* reader = static_cast<BlackReader*>(builder.get());
  if (!reader->ReadForCachingFromStream(stream.get())) return 0;
  for (int32_t marker = 0; marker < 3; ++marker) {
    VellSmartPtr<IRoot> made = VellSmartPtr<IRoot>::Adopt(reader->CreateObject(marker, nullptr));
    if (!made) continue;
    RootNoLock<BlackWriter> writer;
    VellSmartPtr<IVellMemStream> out = Make<IVellMemStream>("MemStream");
    writer.WriteObject(made.get(), out.get());
  }
  return 0;
}
