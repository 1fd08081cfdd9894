// Text files as resources.
#include "os/VellLogChannels.h"
#include "resources/VellTextResource.h"

#include <new>

#include "ZORMemory.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"

namespace {

// The file's bytes, never decoded.
PyObject* GetText(PyObject* self) {
  VellTextResource* resource = VellSelf<VellTextResource>(self);
  if (!resource) return nullptr;
  // The explicit length keeps NUL bytes inside the file.
  return PyBytes_FromStringAndSize(resource->text.data(),
                                   static_cast<Py_ssize_t>(resource->text.size()));
}

}  // namespace

VELL_DEFINE_CLASS(VellTextResource, "vell", "VellTextResource",
                  "Simple resource class for plain text files") {
  c.Parent<VellAsyncRes>();
  c.Interface<ICacheable>();
  // The null setter makes the property read-only for scripts.
  c.Property("text", Ve::VarStdString, &GetText, nullptr, Ve::EditRead,
             "Contents of the text file");
}

namespace {

// Released while its load is queued or running, a resource has the load cancelled or waited
// out before it goes.
using VellTextResourceObject = RootRefLockWRShutdown<VellTextResource>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellTextResourceObject, 0));

// The path is not needed yet: MakeResourceByExtension passes it to Initialize afterwards.
IVellResource* MakeTextResource(const wchar_t*) {
  void* out = nullptr;
  return VellCreateInstance(VellTextResource::Clsid(), IVellResource::IID(), &out)
             ? static_cast<IVellResource*>(out)
             : nullptr;
}

const bool s_extension = (VellResManRegisterFileExtension(L"txt", &MakeTextResource), true);

}  // namespace

// Reads into a local buffer and hands it over only when complete, so a failed load leaves both
// `m_read` and `text` as they were.
VellAsyncRes::LoadingResult VellTextResource::DoLoad() {
  // A missing stream counts as size -1 and fails like any negative size.
  const int32_t size = m_stream ? m_stream->GetSize() : -1;
  if (size < 0) return Failed;
  std::string read;
  try {
    read.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Failed to read text - bytesRead: %d, size: %d", 0, size);
    return Failed;  // no buffer: nothing is read
  }
  // An empty file skips the read, so 0 equals 0 and it loads as empty text.
  const int32_t got = size ? m_stream->Read(read.data(), size) : 0;
  // A short read fails the whole load; partial text is not published.
  if (got != size) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Failed to read text - bytesRead: %d, size: %d", got, size);
    return Failed;
  }
  m_read.swap(read);
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0, "Text read successfully");
  return Loaded;
}

bool VellTextResource::DoPrepare() {
  // Swapping avoids a copy. The text being replaced lands in `m_read` and is cleared next.
  text.swap(m_read);
  m_read.clear();
  return true;
}
