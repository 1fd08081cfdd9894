// The keyed registry of engine objects with a memory-bounded cache behind it. Entries hold their
// objects weakly; when the last outside reference of an entry's object goes, the entry may keep
// the object through its ICacheable interface instead (the object holds one lock while it tells
// its weak references, so the new reference keeps it). Kept objects count against the budget by
// their sizes; each frame, and at once when the budget changes, sizes still unknown are settled
// and the objects cached longest ago are released until the budget holds.
//
// Releasing an object can run its destructor, which may call back in (release other registered
// objects, delete keys): every step unlinks what it releases first and holds no iterator across
// a release.
#pragma once

#include <Python.h>

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "IVellOS.h"
#include "IVellResMan.h"
#include "IVellStream.h"
#include "NamedStdAllocator.h"
#include "VellClass.h"
#include "ZorLog.h"
#include "python/VellPyCall.h"

// A key argument from Python. A str stored one byte a character (almost every path) is read in
// place; its wide form is made only when asked for, without allocating while it is short.
struct MotherLodeKey {
  MotherLodeKey() {}  // the buffer is left as it is: a call fills only what the key needs
  std::wstring_view Wide() const;

  bool isLatin1 = false;
  std::string_view latin1;         // the str's characters up to the first NUL, when isLatin1
  mutable std::wstring_view text;  // the wide form, once made
  mutable bool widened = false;
  mutable wchar_t buffer[128];
  mutable std::wstring heap;
};
bool VellExtractArgumentImpl(PyObject* value, MotherLodeKey& out, int32_t index);

// Whether the bytes hold a NUL, sixteen at a time for a key of sixteen or more (the last block
// overlapping the one before).
inline bool MotherLodeHasNul(const char* bytes, size_t length) {
  if (length < 16) return std::memchr(bytes, 0, length) != nullptr;
  const auto nulIn = [&](size_t at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())) != 0;
  };
  for (size_t at = 0; at + 16 < length; at += 16)
    if (nulIn(at)) return true;
  return nulIn(length - 16);
}

// A str stored one byte a character, read in place: like any wide-string argument, the
// characters up to the first NUL. False for anything else.
inline bool MotherLodeLatin1Key(PyObject* value, std::string_view& out) {
  if (!PyUnicode_Check(value) || !PyUnicode_IS_READY(value) ||
      PyUnicode_KIND(value) != PyUnicode_1BYTE_KIND)
    return false;
  const auto* bytes = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value));
  size_t length = size_t(PyUnicode_GET_LENGTH(value));
  if (MotherLodeHasNul(bytes, length)) [[unlikely]]
    length = size_t(static_cast<const char*>(std::memchr(bytes, 0, length)) - bytes);
  out = std::string_view(bytes, length);
  return true;
}

// Latin-1 characters widened one for one into out (room for latin1.size() characters).
inline void MotherLodeWidenLatin1(std::string_view latin1, wchar_t* out) {
  for (const char c : latin1) *out++ = static_cast<unsigned char>(c);
}
template <>
struct VellPyTypeName<MotherLodeKey> {
  static constexpr const char* value = "basestring";
};

class MotherLode : public IMotherLode, public IVellEvents {
  VELL_CLASS(MotherLode, IMotherLode)

 public:
  static constexpr int32_t kDefaultMaxMemUsage = 0x2000000;  // 32 MiB

  MotherLode();
  virtual ~MotherLode();

  bool Insert(std::wstring_view key, IRoot* object, bool replace, bool* inserted,
              int32_t cacheable) override;
  bool Contains(std::wstring_view key) override;
  int32_t Lookup(std::wstring_view key, const Ve::IID& iid, void** out, int32_t flags) override;
  // The same for a key given as Latin-1 characters: a hit reads the key as it is. A caller
  // that can answer a live object itself without a lock of its own gives answerLive: a hit
  // that would do nothing but answer (the object is not cached, nothing is logged) offers it
  // the object's root, unlocked; when it answered, *out stays null and 1 is returned, else the
  // lookup goes on from the same probe.
  using LiveAnswer = bool (*)(void* context, IRoot* root);
  int32_t LookupLatin1(std::string_view key, const Ve::IID& iid, void** out, int32_t flags,
                       LiveAnswer answerLive = nullptr, void* context = nullptr);
  void SetMaxMemUsage(int32_t bytes) override;
  int32_t GetMaxMemUsage() override { return maxMemUsage; }
  void GetStats(int32_t* cachedCount, int32_t* liveCount, int32_t* memUsage) override;
  void Start() override;
  void Stop() override;
  bool Delete(std::wstring_view key) override;

  // Every entry goes; cached objects are released.
  void Clear();
  // Pending and cached entries go; live ones stay registered.
  void ClearCached();
  void Trim();

  // The per-frame ticker.
  void Tick(int64_t wallclockTime, int64_t simTime, const char* name) override;

  // The script surface.
  PyObject* PyKeys();
  PyObject* PyValues();
  static PyObject* PyItems(PyObject* self, PyObject* args);
  int32_t PySize();
  static PyObject* PyNWeak(PyObject* self, PyObject* args);
  VellOrFailure<> PyInsert(const MotherLodeKey& key, IRoot* object);
  static PyObject* PyLookupAsWeakRef(PyObject* self, PyObject* args);
  void PyClear();
  void PyClearCached();
  bool PyDelete(const MotherLodeKey& key);
  static PyObject* PyGetCachedKeys(PyObject* self, PyObject* args);
  static PyObject* PyGetNonCachedKeys(PyObject* self, PyObject* args);

  // A line on the channel "vell"/"MotherLode"; keys and pointers come as narrow texts.
  void Log(ZOR::LogType level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  bool IsStarted() const { return m_started; }

  // Listings for the script surface: keys in the map's order; cached keys oldest first.
  template <class Visit>
  void ForEachEntry(Visit&& visit) const {
    m_entries.ForEach([&](const Value& entry) {
      visit(entry.key, entry.root, entry.IsLive());
    });
  }
  template <class Visit>
  void ForEachCachedKey(Visit&& visit) const {
    for (const Value* entry = m_cached.first; entry; entry = entry->next) visit(entry->key);
  }
  size_t EntryCount() const { return m_entries.size(); }
  size_t CachedAndPendingCount() const { return m_cached.count + m_pending.count; }
  // The registered object of a key (not locked), or null.
  IRoot* FindObject(std::wstring_view key) const;

  int32_t memUsage = 0;
  int32_t maxMemUsage = kDefaultMaxMemUsage;
  bool verbose = false;

 private:
  static constexpr size_t kCacheLine = 64;
  struct Value;
  // The cached or pending entries in the order they entered; an entry knows its place, so
  // leaving the list costs nothing and keeps the others' order.
  struct EntryList {
    Value* first = nullptr;
    Value* last = nullptr;
    size_t count = 0;
    void Append(Value* entry);
    void Remove(Value* entry);
  };
  // A key as the table hashes and compares it (made in one pass over its characters).
  struct KeyProbe;
  // One registered key, its text stored right behind it (a probe that finds the key finds the
  // entry in the same block): first as bytes (each character saturated to 255, zero-padded to
  // at least sixteen), which a probe of Latin-1 characters compares, then wide. Registered on
  // its object as a weak reference while live.
  //
  // Entries start on a cache line; a hit that its slot cannot settle alone (a longer key, a wide
  // probe with a character above 255) reads the second line, where the Latin-1 length sits in
  // front of the first 32 bytes.
  struct Value final : IWeakRef {
    Value(MotherLode* owner, std::wstring_view text, size_t hash, bool isLatin1);
    static Value* Make(MotherLode* owner, std::wstring_view key);
    void Free();
    void Clear(IWeakObject*) override { owner->Unreferenced(*this); }
    void Destructed(IWeakObject*) override { owner->Forget(*this); }
    bool IsLive() const { return object && !cached; }
    const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
    bool Matches(const KeyProbe& probe) const;
    // The registered object, or none.
    void SetObject(IWeakObject* weak);
    // The object's interface, locked for the caller.
    bool Query(const Ve::IID& iid, void** out, int32_t flags) const;

    MotherLode* owner;
    size_t hash = 0;    // of the key
    uint32_t size = 0;  // counted in memUsage; 0 while unknown or not cached
    int32_t cacheable = 1;
    Value* previous = nullptr;
    Value* next = nullptr;
    std::wstring_view key;
    // The second line, with the first 32 bytes of the key.
    IRoot* root = nullptr;          // the object's root, while there is an object
    IWeakObject* object = nullptr;  // not counted
    ICacheable* cached = nullptr;   // counted: set exactly while the cache keeps the object
    // The key's length when every character is below 256 (the bytes are then the key), else
    // UINT32_MAX.
    uint32_t latin1Size;
    bool inList = false;  // in m_cached (size != 0) or in m_pending (size == 0)
  };
  // The entries by key: open addressing with linear probing, at most half full; erasing shifts
  // the rest of a run back. A slot is one cache line holding what a hit needs: the entry's state,
  // its object's root and the first and last bytes of its key, so that a hit on a live entry
  // whose key has at most 24 bytes reads the slot and then the object, where a node map read a
  // bucket and two nodes; a longer key is compared on from the entry's byte copy. The object's
  // lines are fetched as soon as the slot is read.
  class EntryTable {
   public:
    explicit EntryTable(const char* tag) : m_slots(NamedStdAllocator<Slot>(tag)) {}
    size_t size() const { return m_count; }
    struct Hit {
      Value* entry = nullptr;
      IRoot* liveRoot = nullptr;  // the root of a live entry's object; null otherwise
    };
    Hit Find(const KeyProbe& probe) const;
    // The entry's key must not be registered; may throw std::bad_alloc, changing nothing.
    void Insert(Value* entry);
    void Erase(const Value* entry);
    // The entry's object or state changed: its slot follows.
    void Refresh(const Value* entry);
    // Every entry in slot order. The slot is read afresh at each step: a visit that releases
    // objects (and so erases entries) reads no freed entry, though the rest of the walk may
    // then miss or repeat an entry.
    template <class Visit>
    void ForEach(Visit&& visit) const {
      for (size_t i = 0; i < m_slots.size(); ++i)
        if (const Value* entry = m_slots[i].entry) visit(*entry);
    }
    // Empties the table, handing over its entries.
    std::vector<Value*> TakeAll();

   private:
    struct alignas(64) Slot {
      static Slot Of(const Value* entry);
      bool Matches(const KeyProbe& probe) const;

      size_t hash = 0;
      Value* entry = nullptr;
      // As the entry's: its object's root and weak part (the root is handed out only while
      // live; both are prefetched whenever the hash matches), its Latin-1 length and state.
      IRoot* root = nullptr;
      const void* weakHint = nullptr;
      uint32_t latin1Size = UINT32_MAX;
      bool live = false;
      char head[16] = {};  // the entry's first sixteen bytes (zero past the key)
      char tail[8] = {};   // its last eight, for a key of eight bytes or more
    };
    size_t SlotOf(const Value* entry) const;
    void Place(const Slot& slot);
    std::vector<Slot, NamedStdAllocator<Slot>> m_slots;
    size_t m_mask = 0;
    size_t m_count = 0;
  };

  void Unreferenced(Value& entry);
  // The object is being destructed: nothing may be asked of it, so the entry just goes.
  void Forget(Value& entry);
  // Whether a kept object of this size fits; a refusal says why where it must.
  bool Admits(Value& entry, uint32_t size);
  // Takes the entry off its list and out of memUsage, and hands over the cache's reference
  // (null when it held none) for the caller to release once nothing points at the entry.
  ICacheable* Uncache(Value& entry);
  // Out of the map and the lists: the entry's own state only from here on.
  void Unlink(Value& entry);
  // Frees an unlinked entry: a live object loses the weak reference, a kept one is released.
  void DestroyEntry(Value* entry);
  Value* Find(std::wstring_view key) const;
  // Lookup's steps once the key is found (or not); keyText makes the key's text for the log.
  template <class KeyText>
  int32_t Answer(Value* entry, KeyText&& keyText, const Ve::IID& iid, void** out, int32_t flags);

  EntryTable m_entries{"MotherLode"};
  EntryList m_cached;
  EntryList m_pending;
  bool m_started = false;
};
