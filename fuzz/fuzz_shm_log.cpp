// The shared-memory log channel's client reading a mapping that another process wrote: the
// input becomes the header and the start of the channel table, and the client attaches,
// registers channels, writes short and split texts and flushes. Any header, count or table
// content must leave the client detached or writing in bounds; waits end at once.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/log/ShmLog.h"
#include "diagnostics/log/ShmLogLayout.h"

namespace {

constexpr int32_t kCapacity = 4;

struct Mapping {
  ShmLogServer server;
  uint8_t* view = nullptr;  // the fuzzer's own view, to write the input into
  size_t size = ShmLogLayout::MappingSize(kCapacity);
  Mapping() {
    server.baseName = "fz" + std::to_string(getpid());
    server.capacity = kCapacity;
    if (ShmLogCreate(server) != 0) abort();
    const int fd = shm_open(("/" + server.baseName).c_str(), O_RDWR, 0);
    void* mapped =
        fd < 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) abort();
    close(fd);
    view = static_cast<uint8_t*>(mapped);
    atexit([] { ShmLogServerClose(Get().server); });
  }
  static Mapping& Get() {
    static Mapping* s_mapping = new Mapping;
    return *s_mapping;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mapping& mapping = Mapping::Get();
  memset(mapping.view, 0, mapping.size);
  if (size) memcpy(mapping.view, data, size < mapping.size ? size : mapping.size);
  ShmLogSetWaitLimit(0);
  ShmLogAttach(nullptr, mapping.server.baseName.c_str());
  static const std::string kLong = std::string(300, 'x') + "\n\n" + std::string(20, 'y');
  ZorLogChannel_t first("fuzz", "a");
  ZorLogChannel_t second("FUZZ", "b");
  ShmLogWrite(first, 1, "short");
  ShmLogWrite(second, 4, kLong.c_str());
  ShmLogWrite(first, 2, "again");
  ShmLogChannelMuted(second, 4);
  ShmLogFlush();
  ShmLogDetach();
  return 0;
}
