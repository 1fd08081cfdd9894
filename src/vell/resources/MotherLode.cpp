// The keyed object registry and its cache.
#include "resources/MotherLode.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "PlatformFile.h"
#include "VellObjectHeader.h"
#include "ZorLog.h"
#include "diagnostics/TaskletZones.h"

namespace {

ZorLogChannel_t s_channel("vell", "MotherLode");

constexpr const char* kTickerName = "Motherlode";

// Pointers print as the Windows runtime printed "%p": 16 upper-case hex digits.
struct PointerText {
  explicit PointerText(const void* pointer) {
    snprintf(text, sizeof text, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(pointer));
  }
  char text[17];
};

std::string KeyText(std::wstring_view key) {
  return PlatformWideToNative(key);
}

}  // namespace

MotherLode::MotherLode() = default;

MotherLode::~MotherLode() {
  Clear();
}

// ---- Entry lists ---------------------------------------------------------------------------

void MotherLode::EntryList::Append(Value* entry) {
  entry->previous = last;
  entry->next = nullptr;
  (last ? last->next : first) = entry;
  last = entry;
  ++count;
}

void MotherLode::EntryList::Remove(Value* entry) {
  (entry->previous ? entry->previous->next : first) = entry->next;
  (entry->next ? entry->next->previous : last) = entry->previous;
  entry->previous = entry->next = nullptr;
  --count;
}

// ---- Keys ----------------------------------------------------------------------------------

// Keys are paths of a few dozen characters, hashed and compared as bytes (each character
// saturated to 0..255) sixteen at a time, straight from the registers that read them: a Latin-1
// probe loads its own bytes, a wide one packs sixteen characters, and both give the same value
// for a key whose characters are all below 256. A key of up to sixteen bytes is one block,
// zero-padded; a longer one is its whole blocks from the start and then its last sixteen bytes
// (overlapping the block before). Two lanes, seeded with the length (the second inverted), take
// eight bytes each a block: xor, multiply, rotate; they are then joined and finished with a
// multiply between two xor-shifts, so the high bits reach the low ones the table's index uses.
namespace {

template <class T>
T Load(const void* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Up to eight bytes, zero-padded, read with loads that stay inside them: two overlapping four-
// byte loads (the bytes they share are the same), or for one to three bytes the first, middle
// and last.
uint64_t LoadShort(const char* bytes, size_t count) {
  if (count >= 4) {
    const uint64_t high = Load<uint32_t>(bytes + count - 4);
    return Load<uint32_t>(bytes) | high << (count - 4) * 8;
  }
  if (count == 0) return 0;
  const auto byte = [&](size_t i) {
    return uint64_t(static_cast<unsigned char>(bytes[i])) << i * 8;
  };
  return byte(0) | byte(count / 2) | byte(count - 1);
}

// A character as the byte the hash and the byte copy of a key take: saturated to 0..255.
unsigned char SaturatedByte(wchar_t c) {
  return static_cast<unsigned char>(c < 0 ? 0 : c > 255 ? 255 : c);
}

class KeyHashLanes {
 public:
  explicit KeyHashLanes(size_t length) : m_first(length * kMultiplier), m_second(~m_first) {}
  void Step(__m128i block) {
    const auto first = static_cast<uint64_t>(_mm_cvtsi128_si64(block));
    const auto second = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(block, block)));
    m_first = std::rotl((m_first ^ first) * kMultiplier, 31);
    m_second = std::rotl((m_second ^ second) * kMultiplier, 31);
  }
  size_t Finish() const {
    uint64_t hash = m_first ^ std::rotl(m_second, 17);
    hash = (hash ^ (hash >> 33)) * 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(hash ^ (hash >> 33));
  }

 private:
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t m_first;
  uint64_t m_second;
};

// The blocks of a key given as Latin-1 bytes.
struct Latin1Blocks {
  const char* bytes;
  size_t length;
  __m128i Block(size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
  }
  __m128i Short() {
    const size_t low = length < 8 ? length : 8;
    return _mm_set_epi64x(static_cast<int64_t>(LoadShort(bytes + low, length - low)),
                          static_cast<int64_t>(LoadShort(bytes, low)));
  }
  bool Exact() const { return true; }
};

// The blocks of a wide key, each character saturated to a byte; the characters saturated to 16
// bits are or-ed into seen, which tells at the end whether all were below 256 (a character
// outside 0..255 stays outside it at 16 bits).
struct WideBlocks {
  static_assert(sizeof(wchar_t) == 4);
  const wchar_t* chars;
  size_t length;
  __m128i seen = _mm_setzero_si128();
  // Sixteen characters at once, as SaturatedByte does one (signed saturation to 16 bits, then
  // unsigned to 8).
  __m128i Block(size_t at) {
    const auto* in = reinterpret_cast<const __m128i*>(chars + at);
    const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
    const __m128i low = _mm_packs_epi32(a, b), high = _mm_packs_epi32(c, d);
    seen = _mm_or_si128(seen, _mm_or_si128(low, high));
    return _mm_packus_epi16(low, high);
  }
  __m128i Short() {
    alignas(16) unsigned char out[16] = {};
    uint32_t all = 0;
    for (size_t i = 0; i < length; ++i) {
      out[i] = SaturatedByte(chars[i]);
      all |= static_cast<uint32_t>(chars[i]);
    }
    seen = _mm_cvtsi32_si128(all > 255 ? 0x100 : 0);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(out));
  }
  bool Exact() const {
    const __m128i high = _mm_srli_epi16(seen, 8);
    return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
  }
};

bool SameBlock(const char* bytes, __m128i block) {
  const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(stored, block)) == 0xFFFF;
}

}  // namespace

// The hash, the first block and the last, kept in registers for the compare.
struct MotherLode::KeyProbe {
  template <class Blocks>
  [[gnu::always_inline]] explicit KeyProbe(Blocks blocks) : length(blocks.length) {
    KeyHashLanes lanes(length);
    if (length <= 16) {
      first = last = blocks.Short();
      lanes.Step(first);
    } else {
      first = blocks.Block(0);
      lanes.Step(first);
      for (size_t done = 16; done + 16 < length; done += 16) lanes.Step(blocks.Block(done));
      last = blocks.Block(length - 16);
      lanes.Step(last);
    }
    hash = lanes.Finish();
    exact = blocks.Exact();
  }
  explicit KeyProbe(std::string_view latin1)
      : KeyProbe(Latin1Blocks{latin1.data(), latin1.size()}) {
    bytes = latin1.data();
  }
  explicit KeyProbe(std::wstring_view key) : KeyProbe(WideBlocks{key.data(), key.size()}) {
    wide = key.data();
  }

  size_t length;
  size_t hash;
  __m128i first;  // bytes 0..15, zero past the key
  __m128i last;   // the last sixteen bytes of a longer key
  bool exact;     // every character below 256: the bytes are the key
  const char* bytes = nullptr;    // a Latin-1 probe's text
  const wchar_t* wide = nullptr;  // a wide probe's text
};

MotherLode::Value::Value(MotherLode* owner, std::wstring_view text, size_t hash, bool isLatin1)
    : owner(owner),
      hash(hash),
      key(text),
      latin1Size(isLatin1 ? uint32_t(text.size()) : UINT32_MAX) {}

MotherLode::Value* MotherLode::Value::Make(MotherLode* owner, std::wstring_view key) {
  // [Value][bytes, zero-padded to sixteen at least and to a wide character][wide text, terminated]
  static_assert(sizeof(Value) == kCacheLine + 32, "a hit's fields share a line with the bytes");
  if (key.size() >= UINT32_MAX) return nullptr;
  const size_t bytes =
      std::max<size_t>(16, (key.size() + sizeof(wchar_t) - 1) / sizeof(wchar_t) * sizeof(wchar_t));
  void* memory =
      ZORAlignedMallocWithTracking(sizeof(Value) + bytes + (key.size() + 1) * sizeof(wchar_t),
                                   kCacheLine, "MotherLode::Value", __FILE__, __LINE__);
  if (!memory) return nullptr;
  auto* narrow = static_cast<unsigned char*>(memory) + sizeof(Value);
  auto* text = reinterpret_cast<wchar_t*>(narrow + bytes);
  std::memcpy(text, key.data(), key.size() * sizeof(wchar_t));
  text[key.size()] = L'\0';
  std::memset(narrow, 0, bytes);
  for (size_t i = 0; i < key.size(); ++i) narrow[i] = SaturatedByte(key[i]);
  const KeyProbe probe(std::wstring_view(text, key.size()));
  return new (memory) Value(owner, std::wstring_view(text, key.size()), probe.hash, probe.exact);
}

// The hit path's steps are inlined into the lookups: a call's saving and restoring of registers
// and the probe's trip through memory were a third of a hit's instructions.
[[gnu::always_inline]] inline bool MotherLode::Value::Matches(const KeyProbe& probe) const {
  const size_t length = probe.length;
  if (!probe.exact)
    return key.size() == length &&
           std::memcmp(key.data(), probe.wide, length * sizeof(wchar_t)) == 0;
  if (latin1Size != length || !SameBlock(Bytes(), probe.first)) return false;
  if (length <= 16) return true;
  if (!SameBlock(Bytes() + length - 16, probe.last)) return false;
  if (length <= 32) return true;
  // The middle: from the probe's own bytes, or against the entry's wide text (its bytes are
  // that text, every character being below 256).
  return probe.bytes ? std::memcmp(Bytes() + 16, probe.bytes + 16, length - 32) == 0
                     : std::memcmp(key.data() + 16, probe.wide + 16,
                                   (length - 32) * sizeof(wchar_t)) == 0;
}

void MotherLode::Value::SetObject(IWeakObject* weak) {
  object = weak;
  root = weak ? weak->GetRoot() : nullptr;
}

// Every object answers IRoot with its root part: the common lookup skips the class walk.
bool MotherLode::Value::Query(const Ve::IID& iid, void** out, int32_t flags) const {
  if (iid == IRoot::IID()) {
    root->Lock();
    *out = root;
    return true;
  }
  return object->QueryInterface(iid, out, flags);
}

void MotherLode::Value::Free() {
  this->~Value();
  ZORAlignedFreeWithTracking(this);
}

// ---- The entry table -----------------------------------------------------------------------

MotherLode::EntryTable::Slot MotherLode::EntryTable::Slot::Of(const Value* entry) {
  static_assert(sizeof(Slot) == kCacheLine);
  Slot slot;
  slot.hash = entry->hash;
  slot.entry = const_cast<Value*>(entry);
  slot.root = entry->root;
  slot.weakHint = entry->object;
  slot.latin1Size = entry->latin1Size;
  slot.live = entry->IsLive();
  std::memcpy(slot.head, entry->Bytes(), sizeof slot.head);  // the byte copy has sixteen at least
  if (entry->key.size() >= sizeof slot.tail)
    std::memcpy(slot.tail, entry->Bytes() + entry->key.size() - sizeof slot.tail, sizeof slot.tail);
  return slot;
}

[[gnu::always_inline]] inline bool MotherLode::EntryTable::Slot::Matches(
    const KeyProbe& probe) const {
  if (!probe.exact) return entry->Matches(probe);
  const size_t length = probe.length;
  if (latin1Size != length || !SameBlock(head, probe.first)) return false;
  if (length <= 16) return true;
  if (length <= 16 + sizeof tail)
    return Load<uint64_t>(tail) ==
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(probe.last, probe.last)));
  return entry->Matches(probe);
}

[[gnu::always_inline]] inline MotherLode::EntryTable::Hit MotherLode::EntryTable::Find(
    const KeyProbe& probe) const {
  if (m_count == 0) return {};
  const Slot* const slots = m_slots.data();
  const size_t mask = m_mask;
  for (size_t i = probe.hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (!slot.entry) return {};
    if (slot.hash == probe.hash) [[likely]] {
      // The root's line and the object header's before it (a script's hit reads the wrapper
      // there), and the weak part's (the counted adapters keep the lock count right behind it).
      const auto* root = reinterpret_cast<const char*>(slot.root);
      _mm_prefetch(root - sizeof(VellObjectHeader), _MM_HINT_T0);
      _mm_prefetch(root, _MM_HINT_T0);
      _mm_prefetch(static_cast<const char*>(slot.weakHint), _MM_HINT_T0);
      if (slot.Matches(probe)) return {slot.entry, slot.live ? slot.root : nullptr};
    }
  }
}

void MotherLode::EntryTable::Place(const Slot& slot) {
  size_t i = slot.hash & m_mask;
  while (m_slots[i].entry) i = (i + 1) & m_mask;
  m_slots[i] = slot;
  ++m_count;
}

void MotherLode::EntryTable::Insert(Value* entry) {
  if ((m_count + 1) * 2 > m_slots.size()) {
    std::vector<Slot, NamedStdAllocator<Slot>> grown(m_slots.empty() ? 16 : m_slots.size() * 2,
                                                     Slot{}, m_slots.get_allocator());
    grown.swap(m_slots);
    m_mask = m_slots.size() - 1;
    m_count = 0;
    for (const Slot& slot : grown)
      if (slot.entry) Place(slot);
  }
  Place(Slot::Of(entry));
}

size_t MotherLode::EntryTable::SlotOf(const Value* entry) const {
  if (m_count == 0) return SIZE_MAX;
  size_t i = entry->hash & m_mask;
  for (; m_slots[i].entry != entry; i = (i + 1) & m_mask)
    if (!m_slots[i].entry) return SIZE_MAX;
  return i;
}

void MotherLode::EntryTable::Refresh(const Value* entry) {
  const size_t i = SlotOf(entry);
  if (i != SIZE_MAX) m_slots[i] = Slot::Of(entry);
}

void MotherLode::EntryTable::Erase(const Value* entry) {
  size_t i = SlotOf(entry);
  if (i == SIZE_MAX) return;
  // Backward shift: later entries of the run move up so that no probe stops short.
  for (size_t j = (i + 1) & m_mask; m_slots[j].entry; j = (j + 1) & m_mask) {
    const size_t home = m_slots[j].hash & m_mask;
    if (((j - home) & m_mask) >= ((j - i) & m_mask)) {
      m_slots[i] = m_slots[j];
      i = j;
    }
  }
  m_slots[i] = Slot{};
  --m_count;
}

std::vector<MotherLode::Value*> MotherLode::EntryTable::TakeAll() {
  std::vector<Value*> taken;
  taken.reserve(m_count);
  for (const Slot& slot : m_slots)
    if (slot.entry) taken.push_back(slot.entry);
  decltype(m_slots)(m_slots.get_allocator()).swap(m_slots);
  m_mask = 0;
  m_count = 0;
  return taken;
}

// ---- Registration --------------------------------------------------------------------------

bool MotherLode::Insert(std::wstring_view key, IRoot* object, bool replace, bool* inserted,
                        int32_t cacheable) {
  tmTaskletZone zone(2, "MotherLode::Insert");
  if (inserted) *inserted = false;
  if (!m_started) return true;
  // A kept old object is released last, once the entry already names the new one: its
  // destructor may call back in.
  VellSmartPtr<ICacheable> released;
  VellSmartPtr<IWeakObject> weak;
  if (!object || !object->QueryInterface(IWeakObject::IID(), weak.AsOut(), VELLQI_SILENT))
    return false;
  Value* entry = Find(key);
  if (entry && !replace) return true;
  if (!entry) {
    entry = Value::Make(this, key);
    if (!entry) return false;
    try {
      m_entries.Insert(entry);
    } catch (const std::bad_alloc&) {
      entry->Free();
      return false;
    }
    if (inserted) *inserted = true;
  }
  if (verbose)
    Log(ZOR::LOGTYPE_INFO, "Object %s, inserted at %s", PointerText(object).text,
        KeyText(key).c_str());
  if (entry->IsLive())
    entry->object->RemoveWeakRef(entry);
  else
    released = VellSmartPtr<ICacheable>::Adopt(Uncache(*entry));
  entry->SetObject(weak.get());
  m_entries.Refresh(entry);
  weak->AddWeakRef(entry);
  entry->cacheable = cacheable;
  return true;
}

bool MotherLode::Contains(std::wstring_view key) {
  return Find(key) != nullptr;
}

int32_t MotherLode::Lookup(std::wstring_view key, const Ve::IID& iid, void** out, int32_t flags) {
  tmTaskletZone zone(2, "MotherLode::Lookup");
  const EntryTable::Hit hit = m_entries.Find(KeyProbe(key));
  // The common hit, as Answer would give it: a live object asked for its root, nothing logged.
  if (hit.liveRoot && !verbose && iid == IRoot::IID()) [[likely]] {
    hit.liveRoot->Lock();
    *out = hit.liveRoot;
    return 1;
  }
  return Answer(
      hit.entry, [key] { return KeyText(key); }, iid, out, flags);
}

int32_t MotherLode::LookupLatin1(std::string_view key, const Ve::IID& iid, void** out,
                                 int32_t flags, LiveAnswer answerLive, void* context) {
  tmTaskletZone zone(2, "MotherLode::Lookup");
  const EntryTable::Hit hit = m_entries.Find(KeyProbe(key));
  if (answerLive && hit.liveRoot && !verbose && answerLive(context, hit.liveRoot)) {
    *out = nullptr;
    return 1;
  }
  return Answer(
      hit.entry,
      [key] {
        std::wstring wide(key.size(), L'\0');
        MotherLodeWidenLatin1(key, wide.data());
        return KeyText(wide);
      },
      iid, out, flags);
}

template <class KeyText>
[[gnu::noinline]] int32_t MotherLode::Answer(Value* entry, KeyText&& keyText, const Ve::IID& iid,
                                             void** out, int32_t flags) {
  *out = nullptr;
  if (!entry) {
    if (verbose) Log(ZOR::LOGTYPE_INFO, "Lookup failed for %s", keyText().c_str());
    return 1;
  }
  if (!entry->object || !entry->Query(iid, out, flags)) {
    *out = nullptr;
    return 0;
  }
  const bool revived = entry->cached != nullptr;
  if (revived) {
    // The caller's reference keeps the object through the cache's release.
    entry->object->AddWeakRef(entry);
    ICacheable* released = Uncache(*entry);
    m_entries.Refresh(entry);
    if (released) released->Unlock();
  }
  if (verbose)
    Log(ZOR::LOGTYPE_INFO, "Object %s, Lookup succeeded %s at %s", PointerText(entry->object).text,
        revived ? "from cache " : "", keyText().c_str());
  return revived ? 2 : 1;
}

bool MotherLode::Delete(std::wstring_view key) {
  Value* entry = Find(key);
  if (!entry) return false;
  Unlink(*entry);
  DestroyEntry(entry);
  return true;
}

IRoot* MotherLode::FindObject(std::wstring_view key) const {
  const Value* entry = Find(key);
  return entry ? entry->root : nullptr;
}

MotherLode::Value* MotherLode::Find(std::wstring_view key) const {
  return m_entries.Find(KeyProbe(key)).entry;
}

// ---- The last outside reference ------------------------------------------------------------

// The object has taken the entry off its weak references and holds itself at one lock.
void MotherLode::Unreferenced(Value& entry) {
  if (verbose)
    Log(ZOR::LOGTYPE_INFO, "Object %s at %s, attempting to cache", PointerText(entry.object).text,
        KeyText(entry.key).c_str());
  if (entry.cacheable == 1 && maxMemUsage != 0)
    entry.object->QueryInterface(ICacheable::IID(), reinterpret_cast<void**>(&entry.cached),
                                 VELLQI_SILENT);
  if (entry.cached) m_entries.Refresh(&entry);
  if (!entry.cached) {
    if (verbose) {
      if (maxMemUsage != 0)
        Log(ZOR::LOGTYPE_INFO, "Object %s, not cacheable", PointerText(entry.object).text);
      else
        Log(ZOR::LOGTYPE_INFO, "Caching disabled");
    }
  } else if (!entry.cached->IsMemoryUsageKnown()) {
    if (verbose) Log(ZOR::LOGTYPE_INFO, "Object %s size pending", PointerText(entry.object).text);
    entry.size = 0;
    m_pending.Append(&entry);
    entry.inList = true;
    return;
  } else {
    const uint32_t size = entry.cached->GetMemoryUsage();
    if (verbose)
      Log(ZOR::LOGTYPE_INFO, "Object %s, size = %u", PointerText(entry.object).text, size);
    if (Admits(entry, size)) {
      memUsage += static_cast<int32_t>(size);
      entry.size = size;
      m_cached.Append(&entry);
      entry.inList = true;
      return;
    }
  }
  Forget(entry);
}

// The object no longer lists the entry: dropping it must not touch its weak references.
void MotherLode::Forget(Value& entry) {
  entry.SetObject(nullptr);
  Unlink(entry);
  DestroyEntry(&entry);
}

bool MotherLode::Admits(Value& entry, uint32_t size) {
  if (static_cast<int64_t>(memUsage) + size > INT32_MAX) {
    Log(ZOR::LOGTYPE_WARN, "Object %s, MemUsage overflow, mMemUsage=%d, size=%u",
        PointerText(entry.object).text, memUsage, size);
    Log(ZOR::LOGTYPE_WARN, "key = %s", KeyText(entry.key).c_str());
    return false;
  }
  if (maxMemUsage != 0 && size > static_cast<uint32_t>(maxMemUsage)) {
    if (verbose) {
      Log(ZOR::LOGTYPE_INFO, "Object %s, size %u larger than MaxMemUsage of %d",
          PointerText(entry.object).text, size, maxMemUsage);
      Log(ZOR::LOGTYPE_INFO, "key = %s", KeyText(entry.key).c_str());
    }
    return false;
  }
  return size != 0 && maxMemUsage != 0;
}

// ---- Unlinking and freeing -----------------------------------------------------------------

ICacheable* MotherLode::Uncache(Value& entry) {
  ICacheable* cached = entry.cached;
  if (!cached) return nullptr;
  if (entry.inList) {
    (entry.size != 0 ? m_cached : m_pending).Remove(&entry);
    entry.inList = false;
  }
  memUsage -= static_cast<int32_t>(entry.size);
  entry.size = 0;
  entry.cached = nullptr;
  return cached;
}

void MotherLode::Unlink(Value& entry) {
  m_entries.Erase(&entry);
  if (entry.inList) {
    (entry.size != 0 ? m_cached : m_pending).Remove(&entry);
    entry.inList = false;
  }
  memUsage -= static_cast<int32_t>(entry.size);
  entry.size = 0;
}

void MotherLode::DestroyEntry(Value* entry) {
  if (entry->IsLive()) entry->object->RemoveWeakRef(entry);
  ICacheable* cached = entry->cached;
  entry->Free();
  if (cached) cached->Unlock();  // may call back in; the entry is gone already
}

// ---- Budget --------------------------------------------------------------------------------

void MotherLode::SetMaxMemUsage(int32_t bytes) {
  maxMemUsage = bytes;
  Trim();
}

void MotherLode::Trim() {
  // Settling releases nothing until the walk is over: refused entries are unlinked first and
  // freed afterwards, when a destructor calling back in finds no walk under way.
  std::vector<Value*> refused;
  for (Value* entry = m_pending.first; entry;) {
    Value* next = entry->next;
    if (entry->cached->IsMemoryUsageKnown()) {
      const uint32_t size = entry->cached->GetMemoryUsage();
      m_pending.Remove(entry);
      entry->inList = false;
      if (verbose)
        Log(ZOR::LOGTYPE_INFO, "Object %s, size=%u", PointerText(entry->object).text, size);
      if (Admits(*entry, size)) {
        memUsage += static_cast<int32_t>(size);
        entry->size = size;
        m_cached.Append(entry);
        entry->inList = true;
      } else {
        Unlink(*entry);
        refused.push_back(entry);
      }
    }
    entry = next;
  }
  for (Value* entry : refused) DestroyEntry(entry);

  if (verbose && memUsage > maxMemUsage && m_cached.first)
    Log(ZOR::LOGTYPE_INFO, "Trimming memory usage from %d to %d", memUsage, maxMemUsage);
  while (memUsage > maxMemUsage) {
    Value* oldest = m_cached.first;
    if (!oldest) break;
    if (verbose)
      Log(ZOR::LOGTYPE_INFO, "Object %s, clearing object with mem %u",
          PointerText(oldest->object).text, oldest->size);
    Unlink(*oldest);
    DestroyEntry(oldest);
    if (verbose && memUsage <= maxMemUsage)
      Log(ZOR::LOGTYPE_INFO, "Done trimming at %d bytes", memUsage);
  }
  if (!m_cached.first) memUsage = 0;
}

void MotherLode::Tick(int64_t, int64_t, const char*) {
  Trim();
}

// ---- Whole-registry operations -------------------------------------------------------------

void MotherLode::Clear() {
  // Everything is taken out first: a destructor calling back in finds an empty registry.
  const std::vector<Value*> taken = m_entries.TakeAll();
  m_cached = {};
  m_pending = {};
  memUsage = 0;
  std::vector<Value*> kept;
  for (Value* entry : taken) {
    entry->inList = false;
    entry->size = 0;
    if (entry->IsLive())
      DestroyEntry(entry);
    else
      kept.push_back(entry);
  }
  for (Value* entry : kept) DestroyEntry(entry);
}

void MotherLode::ClearCached() {
  std::vector<Value*> kept;
  for (EntryList* list : {&m_cached, &m_pending})
    for (Value* entry = list->first; entry; entry = entry->next) kept.push_back(entry);
  for (Value* entry : kept) Unlink(*entry);
  memUsage = 0;
  for (Value* entry : kept) DestroyEntry(entry);
}

void MotherLode::GetStats(int32_t* cachedCount, int32_t* liveCount, int32_t* usage) {
  const auto kept = static_cast<int32_t>(CachedAndPendingCount());
  if (cachedCount) *cachedCount = kept;
  if (liveCount) *liveCount = static_cast<int32_t>(m_entries.size()) - kept;
  if (usage) *usage = memUsage;
}

void MotherLode::Start() {
  if (VeOS) VeOS->RegisterTicker(this, kTickerName);
  m_started = true;
}

void MotherLode::Stop() {
  m_started = false;
  Clear();
  if (VeOS) VeOS->UnregisterTicker(this, kTickerName);
}

void MotherLode::Log(ZOR::LogType level, const char* format, ...) const {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  ZOR::LogFuncChannel(s_channel, level, 0, "%s", text);
}
