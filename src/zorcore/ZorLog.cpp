// The log core: counting, formatting once, and delivery to the registered listeners.
//
// Listener lists are immutable snapshots published through atomic pointers: registration
// builds a new snapshot under a mutex and swaps it in, so a delivery on another thread
// always walks a complete list. A replaced snapshot is freed only once no delivery is in
// flight; otherwise it waits for a later registration.
#include "ZorLog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ICrashReporter.h"
#include "PlatformThread.h"
#include "TrackableContainer.h"
#include "ZORMemory.h"
#include "ZorLogText.h"

ICrashReporter* VeCrashes = nullptr;

namespace ZOR {
std::atomic<bool> LogTypePrivilegedOnly[kLogTypeCount] = {};
}

namespace {

using ZOR::LogType;

struct ZorLogListener {
  ZorLogListenerFunc callback;
  int32_t privileged;
  bool allThreads;
};

using ListenerVector = TrackableStdVector<ZorLogListener>;

// One level's listeners; never changed after it is published.
struct ListenerSnapshot {
  explicit ListenerSnapshot(ListenerVector&& list) : entries(std::move(list)) {}
  ListenerVector entries;
  ListenerSnapshot* nextRetired = nullptr;
};

constexpr size_t kStackTextSize = 256;
constexpr size_t kMaxTextSize = 0xFFFF;  // bytes including the terminating zero
constexpr size_t kLastErrorSize = 256;

ZorLogChannel_t s_logFuncChannel{"Vell", "Main"};
ZorLogChannel_t s_libraryChannel{"vell", "Main"};

// Null while a level has no listeners: the disabled path is one load and a compare. The asm
// names let the entry points below reach both arrays.
__attribute__((used)) std::atomic<const ListenerSnapshot*> s_listeners[ZOR::kLogTypeCount] asm(
    "zor_log_listeners") = {};
std::atomic<uint32_t> s_deliveriesInFlight{0};

__attribute__((used)) uint32_t s_counters[ZOR::kLogTypeCount] asm("zor_log_counters") = {};
uint32_t s_invalidTypeCounter = 0;  // handed out for a level that does not exist
std::atomic<uint32_t> s_mainThreadId{0};

std::mutex s_lastErrorMutex;
char s_lastError[kLastErrorSize] = {};

inline bool IsValidType(LogType type) {
  return static_cast<uint32_t>(type) < ZOR::kLogTypeCount;
}

// Counts a delivery from before it loads a snapshot until it is done with it, also when a
// listener throws.
struct DeliveryInFlight {
  DeliveryInFlight() { s_deliveriesInFlight.fetch_add(1, std::memory_order_seq_cst); }
  ~DeliveryInFlight() { s_deliveriesInFlight.fetch_sub(1, std::memory_order_release); }
  DeliveryInFlight(const DeliveryInFlight&) = delete;
  DeliveryInFlight& operator=(const DeliveryInFlight&) = delete;
};

// Registration state, only touched under its mutex.
class ListenerRegistry {
 public:
  // All four new lists are built before any is published, so a failed allocation (which the
  // allocator logs) leaves the registration as it was.
  void Replace(ZorLogListenerFunc callback, uint32_t threshold, bool allThreads,
               int32_t privileged) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ListenerSnapshot* next[ZOR::kLogTypeCount] = {};
    bool changed[ZOR::kLogTypeCount] = {};
    try {
      for (uint32_t level = 0; level < ZOR::kLogTypeCount; ++level) {
        const ListenerSnapshot* current = s_listeners[level].load(std::memory_order_relaxed);
        ListenerVector entries = current
                                     ? current->entries
                                     : ListenerVector(NamedStdAllocator<ZorLogListener>(kListTag));
        changed[level] = RemoveFirst(entries, callback);
        if (level >= threshold && threshold < ZOR::kLogTypeCount) {
          entries.push_back({callback, privileged, allThreads});
          changed[level] = true;
        }
        if (changed[level] && !entries.empty())
          next[level] = new ListenerSnapshot(std::move(entries));
      }
    } catch (const std::bad_alloc&) {
      for (ListenerSnapshot* unused : next) delete unused;
      return;
    }
    for (uint32_t level = 0; level < ZOR::kLogTypeCount; ++level) {
      if (changed[level])
        Retire(s_listeners[level].exchange(next[level], std::memory_order_seq_cst));
    }
    FreeRetiredIfQuiet();
  }

 private:
  static constexpr const char* kListTag = "ZorLog/s_listeners";

  // The first entry with this callback takes the last entry's place.
  static bool RemoveFirst(ListenerVector& entries, ZorLogListenerFunc callback) {
    auto found = std::find_if(
        entries.begin(), entries.end(),
        [callback](const ZorLogListener& entry) { return entry.callback == callback; });
    if (found == entries.end()) return false;
    *found = entries.back();
    entries.pop_back();
    return true;
  }

  void Retire(const ListenerSnapshot* old) {
    if (!old) return;
    auto* retired = const_cast<ListenerSnapshot*>(old);
    retired->nextRetired = m_retired;
    m_retired = retired;
  }

  // Every delivery that could still hold a retired snapshot entered before the swap and is
  // counted; when none is counted after the swap, no one can reach the retired snapshots.
  void FreeRetiredIfQuiet() {
    if (!m_retired || s_deliveriesInFlight.load(std::memory_order_seq_cst) != 0) return;
    while (m_retired) {
      ListenerSnapshot* next = m_retired->nextRetired;
      delete m_retired;
      m_retired = next;
    }
  }

  std::mutex m_mutex;
  ListenerSnapshot* m_retired = nullptr;
};

// Never destroyed: listeners unregister from static destructors of other units, which may
// run after ours would have.
ListenerRegistry& Registry() {
  static ListenerRegistry* s_registry = new ListenerRegistry;
  return *s_registry;
}

// Counts the message; true when it still has to be formatted. Plain relaxed load and store:
// concurrent messages may lose counts, as the counters allow, but never race in the C++ sense.
inline bool CountAndAdmit(LogType type, const char* format) {
  if (!format || !IsValidType(type)) [[unlikely]]
    return false;
  std::atomic_ref<uint32_t> counter(s_counters[type]);
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return type == ZOR::LOGTYPE_ERR || s_listeners[type].load(std::memory_order_relaxed) != nullptr;
}

// A format of "%s" alone, the way channels pass a finished text: the argument is the text
// itself when formatting would give it back whole (not null, not beyond the cap).
const char* PlainTextArgument(const char* format, va_list args) {
  if (format[0] != '%' || format[1] != 's' || format[2] != '\0') return nullptr;
  va_list pass;
  va_copy(pass, args);
  const char* text = va_arg(pass, const char*);
  va_end(pass);
  return text && strnlen(text, kMaxTextSize) < kMaxTextSize ? text : nullptr;
}

__attribute__((format(printf, 4, 0))) void FormatAndDispatch(ZorLogChannel_t& channel, LogType type,
                                                             uint32_t flags, const char* format,
                                                             va_list args) {
  if (const char* text = PlainTextArgument(format, args)) {
    ZOR::DispatchLogMessage(channel, type, flags, text);
    return;
  }
  char stackText[kStackTextSize];
  va_list pass;
  va_copy(pass, args);
  int length = vsnprintf(stackText, sizeof stackText, format, pass);
  va_end(pass);
  if (length < 0) return;  // a format the runtime cannot measure: counted, not delivered
  if (static_cast<size_t>(length) < sizeof stackText) {
    ZOR::DispatchLogMessage(channel, type, flags, stackText);
    return;
  }

  const size_t size = std::min(static_cast<size_t>(length) + 1, kMaxTextSize);
  auto* heapText =
      static_cast<char*>(ZORMallocWithTracking(size, "LogFunc/output", "ZORLog", __LINE__));
  if (!heapText) return;  // the allocator has logged it
  va_copy(pass, args);
  vsnprintf(heapText, size, format, pass);
  va_end(pass);
  heapText[ZorLogText::Utf8CutLength(heapText, static_cast<size_t>(length), size - 1)] = '\0';
  ZOR::DispatchLogMessage(channel, type, flags, heapText);
  ZORFreeWithTracking(heapText);
}

void StoreLastError(const char* text) {
  const size_t length =
      ZorLogText::Utf8CutLength(text, strnlen(text, kLastErrorSize), kLastErrorSize - 1);
  std::lock_guard<std::mutex> lock(s_lastErrorMutex);
  memcpy(s_lastError, text, length);
  s_lastError[length] = '\0';
}

// No operator new on this path: errors are also logged from inside the allocator and the
// tracker, where a tracked allocation would re-enter them.
void ReportErrorToCrashReporter(const char* text) {
  ICrashReporter* reporter = VeCrashes;
  if (!reporter) return;
  wchar_t stackValue[kStackTextSize];
  const size_t length = strlen(text);
  wchar_t* value = length < kStackTextSize
                       ? stackValue
                       : static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (!value) return;
  ZorLogText::Utf8ToWide(text, value);
  reporter->SetKeyValue(L"lastLoggedError", value);
  if (value != stackValue) free(value);
}

#if defined(__x86_64__)
// The formatting halves of the variadic entry points, reached once the message is counted
// and admitted.
__attribute__((used, format(printf, 4, 5))) void LogFuncChannelAdmitted(
    ZorLogChannel_t& channel, LogType type, uint32_t flags, const char* format,
    ...) asm("zor_log_channel_admitted");
void LogFuncChannelAdmitted(ZorLogChannel_t& channel, LogType type, uint32_t flags,
                            const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndDispatch(channel, type, flags, format, args);
  va_end(args);
}

__attribute__((used, format(printf, 3, 4))) void LogFuncAdmitted(LogType type, uint32_t flags,
                                                                 const char* format,
                                                                 ...) asm("zor_log_func_admitted");
void LogFuncAdmitted(LogType type, uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndDispatch(s_logFuncChannel, type, flags, format, args);
  va_end(args);
}
#endif

}  // namespace

ZorLogChannel_t& ZorGetDefaultLogChannel() {
  return s_libraryChannel;
}

namespace ZOR {

// The variadic entry points are CountAndAdmit in assembly and a tail jump. A C++ variadic
// function stores the argument registers into its save area (and, when al is non-zero, all
// eight vector registers) before its first line runs, which is most of the cost of a call
// that ends at the check: 2.8 to 3.3 ns against 1.7 to 2.2 ns in the disabled-call
// benchmark, with a budget of 3 ns. The jump leaves every argument register, al (the
// vector-argument count) and the stack as the caller set them, so the formatting half
// receives the very same call. The stub touches only the scratch registers r10 and r11 and
// never the stack, so its unwind entry is the entry state.
// It is top-level assembly under the functions' mangled names because a variadic function
// declared naked still gets the register stores (at -O0 through a frame pointer it never set
// up); a changed signature in the header shows as an undefined symbol at link time.
// It must stay in step with CountAndAdmit: a null format or a level above 3 (compared
// unsigned, so negative levels too) ends the call uncounted; the level's counter goes up;
// errors always go on, other levels only when their list pointer is non-null.
// Arguments: rdi channel, esi type, edx flags, rcx format (LogFunc: edi type, esi flags, rdx
// format).
#if defined(__x86_64__)
static_assert(sizeof s_counters[0] == 4 && sizeof s_listeners[0] == 8,
              "the entry stubs index these arrays by 4 and 8");
#if defined(__CET__)
#define ZOR_LOG_ENTRY_MARK "endbr64\n"  // a landing pad for indirect calls under CET
#else
#define ZOR_LOG_ENTRY_MARK ""
#endif
#define ZOR_LOG_ENTRY(name, typeRegister, formatRegister, admitted)                 \
  ".pushsection .text\n"                                                            \
  ".globl " name                                                                    \
  "\n"                                                                              \
  ".type " name                                                                     \
  ", @function\n"                                                                   \
  ".p2align 4\n" name                                                               \
  ":\n"                                                                             \
  ".cfi_startproc\n" ZOR_LOG_ENTRY_MARK "testq " formatRegister ", " formatRegister \
  "\n"                                                                              \
  "je 1f\n"                                                                         \
  "cmpl $3, " typeRegister                                                          \
  "\n"                                                                              \
  "ja 1f\n"                                                                         \
  "movl " typeRegister                                                              \
  ", %r11d\n"                                                                       \
  "leaq zor_log_counters(%rip), %r10\n"                                             \
  "addl $1, (%r10,%r11,4)\n"                                                        \
  "cmpl $3, " typeRegister                                                          \
  "\n"                                                                              \
  "je " admitted                                                                    \
  "\n"                                                                              \
  "leaq zor_log_listeners(%rip), %r10\n"                                            \
  "cmpq $0, (%r10,%r11,8)\n"                                                        \
  "jne " admitted                                                                   \
  "\n"                                                                              \
  "1: ret\n"                                                                        \
  ".cfi_endproc\n"                                                                  \
  ".size " name ", .-" name                                                         \
  "\n"                                                                              \
  ".popsection\n"

// ZOR::LogFuncChannel(ZorLogChannel_t&, ZOR::LogType, unsigned int, char const*, ...)
asm(ZOR_LOG_ENTRY("_ZN3ZOR14LogFuncChannelER15ZorLogChannel_tNS_7LogTypeEjPKcz", "%esi", "%rcx",
                  "zor_log_channel_admitted"));
// ZOR::LogFunc(ZOR::LogType, unsigned int, char const*, ...)
asm(ZOR_LOG_ENTRY("_ZN3ZOR7LogFuncENS_7LogTypeEjPKcz", "%edi", "%rdx", "zor_log_func_admitted"));
#else
void LogFuncChannel(ZorLogChannel_t& channel, LogType type, uint32_t flags, const char* format,
                    ...) {
  if (!CountAndAdmit(type, format)) return;
  va_list args;
  va_start(args, format);
  FormatAndDispatch(channel, type, flags, format, args);
  va_end(args);
}

void LogFunc(LogType type, uint32_t flags, const char* format, ...) {
  if (!CountAndAdmit(type, format)) return;
  va_list args;
  va_start(args, format);
  FormatAndDispatch(s_logFuncChannel, type, flags, format, args);
  va_end(args);
}
#endif

void LogFuncChannel_v(ZorLogChannel_t& channel, LogType type, uint32_t flags, const char* format,
                      va_list args) {
  if (!CountAndAdmit(type, format)) return;
  FormatAndDispatch(channel, type, flags, format, args);
}

void LogFunc_v(LogType type, uint32_t flags, const char* format, va_list args) {
  if (!CountAndAdmit(type, format)) return;
  FormatAndDispatch(s_logFuncChannel, type, flags, format, args);
}

uint32_t& GetLogCounter(LogType type) {
  return IsValidType(type) ? s_counters[type] : s_invalidTypeCounter;
}

void SetLogMainThreadId() {
  s_mainThreadId.store(PlatformCurrentThreadId(), std::memory_order_relaxed);
}

void RegisterLogListener(ZorLogListenerFunc callback, uint32_t threshold, bool allThreads,
                         int32_t privileged) {
  if (!callback) return;
  Registry().Replace(callback, threshold, allThreads, privileged);
}

void UnregisterLogListener(ZorLogListenerFunc callback) {
  if (!callback) return;
  Registry().Replace(callback, kLogTypeCount, false, 0);
}

bool HasLogListeners(LogType type) {
  return IsValidType(type) && s_listeners[type].load(std::memory_order_relaxed) != nullptr;
}

const char* GetLastLoggedError() {
  thread_local char t_copy[kLastErrorSize];
  std::lock_guard<std::mutex> lock(s_lastErrorMutex);
  memcpy(t_copy, s_lastError, sizeof t_copy);
  return t_copy;
}

void DispatchLogMessage(ZorLogChannel_t& channel, LogType type, uint32_t flags, const char* text) {
  if (!IsValidType(type) || !text) return;

  {
    DeliveryInFlight delivery;
    if (const ListenerSnapshot* listeners = s_listeners[type].load(std::memory_order_seq_cst)) {
      // Asked only when a listener hears the main thread alone.
      int onMainThread = -1;
      const bool privilegedOnly = LogTypePrivilegedOnly[type].load(std::memory_order_relaxed);
      for (const ZorLogListener& listener : listeners->entries) {
        if (!listener.allThreads) {
          if (onMainThread < 0)
            onMainThread =
                PlatformCurrentThreadId() == s_mainThreadId.load(std::memory_order_relaxed);
          if (!onMainThread) continue;
        }
        if (!listener.privileged && privilegedOnly) continue;
        listener.callback(channel, type, flags, text);
      }
    }
  }

  if (type == LOGTYPE_ERR) {
    StoreLastError(text);
    ReportErrorToCrashReporter(text);
  }
}

}  // namespace ZOR
