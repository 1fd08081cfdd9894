#include "PlatformStackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// Nothing here allocates through operator new: symbols are looked up for the memory tracker's
// reports and for assertions, where the library's tracked operator new would re-enter them.
namespace {

template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}
  T* allocate(size_t count) {
    if (void* block = count <= SIZE_MAX / sizeof(T) ? malloc(count * sizeof(T)) : nullptr)
      return static_cast<T*>(block);
    throw std::bad_alloc();
  }
  void deallocate(T* block, size_t) noexcept { free(block); }
  template <class U>
  bool operator==(const MallocAllocator<U>&) const noexcept {
    return true;
  }
};

constexpr uint32_t kMaxCaptureDepth = 256;

// The function symbols of one module file, sorted by address, names pointing into the
// mapped file, which stays mapped for the life of the process.
class ModuleSymbols {
 public:
  struct Symbol {
    uint64_t start;
    uint64_t size;
    const char* name;
  };

  explicit ModuleSymbols(const char* path) { Load(path); }

  const Symbol* Find(uint64_t fileAddress) const {
    auto after = std::upper_bound(
        m_symbols.begin(), m_symbols.end(), fileAddress,
        [](uint64_t address, const Symbol& symbol) { return address < symbol.start; });
    if (after == m_symbols.begin()) return nullptr;
    const Symbol& symbol = *(after - 1);
    // Symbols without a size (hand-written assembly) cover up to the next one.
    if (symbol.size != 0 && fileAddress >= symbol.start + symbol.size) return nullptr;
    return &symbol;
  }

 private:
  void Load(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      close(fd);
      return;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return;
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    if (!ReadSymbols(bytes, size, SHT_SYMTAB)) ReadSymbols(bytes, size, SHT_DYNSYM);
    if (m_symbols.empty()) {
      munmap(mapped, size);
      return;
    }
    std::sort(m_symbols.begin(), m_symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  // Every offset is checked against the file size: a damaged file yields no symbols.
  bool ReadSymbols(const unsigned char* file, size_t fileSize, uint32_t tableType) {
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file);
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64)
      return false;
    if (header->e_shentsize != sizeof(Elf64_Shdr) || header->e_shoff > fileSize ||
        header->e_shnum > (fileSize - header->e_shoff) / sizeof(Elf64_Shdr)) {
      return false;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + header->e_shoff);
    for (uint32_t i = 0; i < header->e_shnum; ++i) {
      const Elf64_Shdr& table = sections[i];
      if (table.sh_type != tableType || table.sh_link >= header->e_shnum) continue;
      const Elf64_Shdr& strings = sections[table.sh_link];
      if (table.sh_offset > fileSize || table.sh_size > fileSize - table.sh_offset) continue;
      if (strings.sh_offset > fileSize || strings.sh_size > fileSize - strings.sh_offset ||
          strings.sh_size == 0)
        continue;
      const char* names = reinterpret_cast<const char*>(file + strings.sh_offset);
      if (names[strings.sh_size - 1] != '\0') continue;
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + table.sh_offset);
      const size_t count = table.sh_size / sizeof(Elf64_Sym);
      for (size_t s = 0; s < count; ++s) {
        const Elf64_Sym& symbol = symbols[s];
        const unsigned type = ELF64_ST_TYPE(symbol.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
            symbol.st_value == 0)
          continue;
        if (symbol.st_name >= strings.sh_size) continue;
        m_symbols.push_back({symbol.st_value, symbol.st_size, names + symbol.st_name});
      }
    }
    return !m_symbols.empty();
  }

  std::vector<Symbol, MallocAllocator<Symbol>> m_symbols;
};

// The modules seen so far, a short list kept until exit (symbols point into their mappings).
struct ModuleEntry {
  char path[PATH_MAX];
  ModuleSymbols symbols;
  ModuleEntry* next;
};

std::mutex s_modulesMutex;
ModuleEntry* s_modules = nullptr;

// Under s_modulesMutex. Null only when the entry cannot be allocated.
const ModuleSymbols* SymbolsOf(const char* path) {
  for (ModuleEntry* entry = s_modules; entry; entry = entry->next) {
    if (strcmp(entry->path, path) == 0) return &entry->symbols;
  }
  if (strlen(path) >= PATH_MAX) return nullptr;
  void* memory = malloc(sizeof(ModuleEntry));
  if (!memory) return nullptr;
  ModuleEntry* entry;
  try {
    entry = new (memory) ModuleEntry{{}, ModuleSymbols(path), s_modules};
  } catch (const std::bad_alloc&) {
    free(memory);
    return nullptr;
  }
  strcpy(entry->path, path);
  s_modules = entry;
  return &entry->symbols;
}

void CopyDemangled(const char* mangled, char* name, size_t nameSize) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  const char* text = status == 0 && demangled ? demangled : mangled;
  size_t length = std::min(strlen(text), nameSize - 1);
  memcpy(name, text, length);
  name[length] = '\0';
  free(demangled);
}

// The tasklet runtime, where a program links it, tells where the running tasklet's slice of
// the stack ends (tasklets share the thread's stack; past a slice lie other tasklets' saved
// and overwritten frames). Null: the whole thread's stack is ours.
extern "C" __attribute__((weak)) const void* PyStackless_GetStackTop(void);

struct Walk {
  void** frames;
  int capacity;
  int count;
  uintptr_t top;  // no frame past it; 0: no bound
  uintptr_t lastCfa;
};

// One frame of the walk. Each frame is checked before the unwinder reads past it: its frame
// address must lie above the previous one and within the bound, or the walk ends there.
_Unwind_Reason_Code WalkStep(_Unwind_Context* context, void* raw) {
  auto* walk = static_cast<Walk*>(raw);
  const uintptr_t cfa = _Unwind_GetCFA(context);
  const uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0 || (walk->top != 0 && cfa > walk->top) || (walk->count > 0 && cfa < walk->lastCfa))
    return _URC_END_OF_STACK;
  walk->lastCfa = cfa;
  walk->frames[walk->count++] = reinterpret_cast<void*>(pc);
  return walk->count < walk->capacity ? _URC_NO_REASON : _URC_END_OF_STACK;
}

int WalkStack(void** frames, int capacity) {
  const void* top = PyStackless_GetStackTop != nullptr ? PyStackless_GetStackTop() : nullptr;
  Walk walk{frames, capacity, 0, reinterpret_cast<uintptr_t>(top), 0};
  if (capacity > 0) _Unwind_Backtrace(&WalkStep, &walk);
  return walk.count;
}

}  // namespace

__attribute__((noinline)) uint32_t PlatformCaptureStack(uintptr_t* addresses, uint32_t capacity) {
  // Frames of our own come first; the caller's frame starts at our return address.
  constexpr int kOwnFramesAtMost = 4;
  void* frames[kMaxCaptureDepth + kOwnFramesAtMost];
  capacity = std::min(capacity, kMaxCaptureDepth);
  int count = WalkStack(frames, static_cast<int>(capacity) + kOwnFramesAtMost);
  void* const returnAddress = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 1;
  for (int i = 0; i < std::min(count, kOwnFramesAtMost); ++i) {
    if (frames[i] == returnAddress) {
      first = i;
      break;
    }
  }
  const uint32_t stored =
      count > first ? std::min(static_cast<uint32_t>(count - first), capacity) : 0;
  for (uint32_t i = 0; i < stored; ++i)
    addresses[i] = reinterpret_cast<uintptr_t>(frames[first + i]);
  return stored;
}

void PlatformPrepareStackCapture() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    void* frame;
    WalkStack(&frame, 1);
  });
}

bool PlatformLookupSymbol(uintptr_t address, char* name, size_t nameSize, uintptr_t& displacement) {
  if (nameSize == 0) return false;
  name[0] = '\0';
  displacement = 0;
  // A return address may lie just past the end of its caller (a call that never returns),
  // so the caller is the function holding the byte before it.
  const uintptr_t inside = address - 1;
  Dl_info info;
  link_map* module = nullptr;
  if (address == 0 || dladdr1(reinterpret_cast<void*>(inside), &info,
                              reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) {
    return false;
  }
  // The full symbol table first: dladdr sees exported symbols only, and for an address in a
  // hidden function it would name the exported one before it.
  if (module) {
    // The main program's link map has an empty name.
    const char* path = module->l_name && module->l_name[0] ? module->l_name : "/proc/self/exe";
    std::lock_guard<std::mutex> lock(s_modulesMutex);
    const ModuleSymbols* symbols = SymbolsOf(path);
    if (const ModuleSymbols::Symbol* symbol =
            symbols ? symbols->Find(inside - module->l_addr) : nullptr) {
      CopyDemangled(symbol->name, name, nameSize);
      displacement = address - (module->l_addr + symbol->start);
      return true;
    }
  }
  if (info.dli_sname && info.dli_saddr) {
    CopyDemangled(info.dli_sname, name, nameSize);
    displacement = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
    return true;
  }
  return false;
}
