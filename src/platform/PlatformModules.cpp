/*
 * Walks the loaded objects with dl_iterate_phdr and turns each into a module entry until the
 * caller's capacity is reached. The path of the program is read before the walk, because the
 * callback needs it for the entry that comes without a name.
 */
#include "PlatformModules.h"

#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace {

struct Listing {
  std::vector<PlatformModule>* modules;
  size_t capacity;
  std::string program;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int AddModule(dl_phdr_info* info, size_t, void* data) {
  auto* listing = static_cast<Listing*>(data);
  // A nonzero return ends the walk, so a capacity of 0 lists nothing and the caller gets false.
  if (listing->modules->size() >= listing->capacity) return 1;
  uint64_t low = UINT64_MAX, high = 0;
  // The load base is left out because it cancels in a span: segments at 0x0 of 0x1000 bytes and at
  // 0x2000 of 0x800 bytes give 0x2800. Without a loadable segment high stays below low and the
  // size is 0.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    low = std::min<uint64_t>(low, header.p_vaddr);
    high = std::max<uint64_t>(high, header.p_vaddr + header.p_memsz);
  }
  PlatformModule module;
  module.size = high > low ? high - low : 0;
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  // The program itself has no name here; the vDSO has a name but no file.
  const std::string path = name.empty() ? listing->program : name;
  module.baseName = BaseName(path);
  if (!path.empty() && path[0] == '/' && access(path.c_str(), F_OK) == 0) module.fileName = path;
  listing->modules->push_back(std::move(module));
  return 0;
}

}  // namespace

bool PlatformListModules(std::vector<PlatformModule>& modules, size_t capacity) {
  modules.clear();
  Listing listing{&modules, capacity, {}};
  char program[PATH_MAX];
  // readlink adds no terminator, so the length bounds the text. If it fails, the program is still
  // listed, with empty names.
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) listing.program.assign(program, static_cast<size_t>(length));
  dl_iterate_phdr(AddModule, &listing);
  return !modules.empty();
}
