// The test resource: outcomes and durations from the path.
#include "resources/VellTestAsyncRes.h"

#include "ZorThread.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"

// Acts out the stages of an asynchronous resource without a real file: the stream is an empty
// memory stream and the delays are sleeps. One class serves two extensions, whose factories differ
// only in the `ex` flag they set, so a test can tell which factory a request reached.
VELL_DEFINE_CLASS(VellTestAsyncRes, "vell", "VellTestAsyncRes", "") {
  c.Parent<VellAsyncRes>();
  c.Interface<ICacheable>();
  c.Member("ex", &VellTestAsyncRes::ex, Ve::EditRead,
           "Set to True when loaded with 'ex' extra parameter");
  c.Method("IsMemoryUsageKnown", VellTypedMethod<&VellTestAsyncRes::IsMemoryUsageKnown>,
           "Is the memory usage known?", &VellSignatureOf<&VellTestAsyncRes::IsMemoryUsageKnown>());
  c.Method("GetMemoryUsage", VellTypedMethod<&VellTestAsyncRes::GetMemoryUsageAsInt>,
           "Return the memory usage of the object.",
           &VellSignatureOf<&VellTestAsyncRes::GetMemoryUsageAsInt>());
}

namespace {

using VellTestAsyncResObject = RootRefLockWRShutdown<VellTestAsyncRes>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellTestAsyncResObject, 0));

template <bool kEx>
IVellResource* MakeTestResource(const wchar_t*) {
  void* out = nullptr;
  // Asks for the class's own interface id because the cast below starts from void*, which cannot
  // adjust the pointer between base classes.
  if (!VellCreateInstance(VellTestAsyncRes::Clsid(), VellTestAsyncRes::IID(), &out)) return nullptr;
  auto* resource = static_cast<VellTestAsyncRes*>(out);
  resource->ex = kEx;
  return resource;
}

// The comma expression registers both during static initialisation; the factory table is made on
// demand, so file order does not matter.
const bool s_extensions =
    (VellResManRegisterFileExtension(L"vellasync", &MakeTestResource<false>),
     VellResManRegisterFileExtension(L"vellasyncex", &MakeTestResource<true>), true);

}  // namespace

// Past the end it gives NUL, which matches no case in the switches.
wchar_t VellTestAsyncRes::PathCharacter(size_t index) const {
  return index < path.size() ? path[index] : L'\0';
}

bool VellTestAsyncRes::DoOpenStream() {
  if (path.size() < 8 || PathCharacter(0) == L'f') return false;
  // A reload opens again, so the earlier stream is released first; clearing the pointer leaves no
  // stale stream if creation fails.
  if (m_stream) m_stream->Unlock();
  m_stream = nullptr;
  void* out = nullptr;
  if (!VellCreateInstance(Ve::Clsid("vell", "MemStream"), IVellStream::IID(), &out)) return false;
  m_stream = static_cast<IVellStream*>(out);
  return true;
}

VellAsyncRes::LoadingResult VellTestAsyncRes::DoLoad() {
  switch (PathCharacter(0)) {
    case L'n':
      return Failed;
    case L's':
      ZorThreadSleep(10);
      break;
    case L'l':
      ZorThreadSleep(100);
      break;
    default:
      break;
  }
  return Loaded;
}

// Independent of the first character: a path starting "sf" loads after 10 ms and then fails here.
bool VellTestAsyncRes::DoPrepare() {
  switch (PathCharacter(1)) {
    case L'f':
      return false;
    case L's':
      ZorThreadSleep(1);
      break;
    case L'l':
      ZorThreadSleep(10);
      break;
    default:
      break;
  }
  return true;
}
