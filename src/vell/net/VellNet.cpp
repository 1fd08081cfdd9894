// The routing layer's tables, callbacks and delivery queues.
#include "net/VellNet.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "ZorLog.h"
#include "net/VellNetKey.h"

// Carries received packets to the callbacks registered for their keys and keeps the tables that
// lead from ids to transport records. The transport table owns the records; the descriptor, node,
// client, proxy and character tables only point to them, so PurgeTransport clears those pointers
// before deleting a record. Deliver calls an async callback at once, or copies the payload into a
// job on the sync or Python queue, which DeliverCPackets and DeliverEx drain through RunQueue.
// Spent jobs go to a free list that MakeJob draws on. SetHost must come before SetMode, which
// installs the receive hook.
ZorLogChannel_t g_vellNetChannel("vell", "VellNet");

int32_t VellNet::m_constAddressTypeNode = 0;
int32_t VellNet::m_constAddressTypeClient = 0;
int32_t VellNet::m_constNoneKey = 0;
int32_t VellNet::m_constMinPingFrequency = 30;
const int32_t VellNet::m_constPongKey = VellNetKeyFromName("VellNet::pong");
const int32_t VellNet::m_constBatchKey = VellNetKeyFromName("VellNet::BatchPacket");

VellNet* VeNet = new VellNet;

// A queued delivery: short payloads live in the job itself, jobs are recycled.
struct VellNet::Job {
  // These fields have no initializers and a recycled job keeps its old values, so MakeJob has to
  // set them before the job is used.
  VellNetCallback sender;
  VellNetInfoCallback info;
  // Null while the payload sits in inlineData; otherwise a malloc'd block the job owns until
  // ReturnJobs frees it.
  char* heapData;
  int32_t length;
  PacketInfo packetInfo;
  Job* next;
  bool lookUpOnDelivery;  // queued before its key's callback was looked up
  char inlineData[kInlinePayload];

  const char* Data() const { return heapData ? heapData : inlineData; }
};

namespace {

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Starting from the wall clock gives PingClock a usable value before the first delivery refreshes
// it.
VellNet::VellNet() : m_pingClock(WallSeconds()) {}

VellNet::~VellNet() {
  // Records are deleted through this table alone; the other tables hold pointers to the same
  // records, and deleting through them too would free a record twice.
  m_transports.visit([](uint64_t, TransportRepr* t) { delete t; });
  for (Queue* q : {&m_sync, &m_fromPython})
    for (Job* job = q->head; job;) {
      // Read before the job is deleted. Jobs still queued here are dropped without running their
      // callbacks.
      Job* next = job->next;
      std::free(job->heapData);
      delete job;
      job = next;
    }
  for (Job* job : m_freeJobs) delete job;
}

// The struct is copied without a lock, and Deliver and Tick read it without one, so it has to be
// set before packets can arrive.
void VellNet::SetHost(const VellNetHost& host) {
  m_host = host;
}

void VellNet::SetPingClockForTests(int64_t seconds) {
  m_pingClockFixed = true;
  m_pingClock.store(seconds);
}

void VellNet::RefreshPingClock() {
  if (m_pingClockFixed) return;
  // Stored only when the second turns: every receiving thread refreshes it for every packet,
  // and a store each time would bounce its cache line between them.
  const int64_t now = WallSeconds();
  if (m_pingClock.load(std::memory_order_relaxed) != now)
    m_pingClock.store(now, std::memory_order_relaxed);
}

// The fallback uses the steady clock, so setting the system time does not disturb it. The cast
// keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
uint32_t VellNet::Tick() const {
  if (m_host.tickCount) return m_host.tickCount();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool VellNet::SetMode(int32_t mode) {
  int32_t expected = kModeNone;
  if (mode == kModeNone) return false;
  // The exchange lets just one caller move the mode away from kModeNone. On failure it writes the
  // current mode into expected, which is the value the log line prints.
  if (!m_mode.compare_exchange_strong(expected, mode)) {
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                        "Tried to set the mode again, but its already [%d]", expected);
    return false;
  }
  // A frequency set before the mode is kept; 200 is filled in only where it is still 0.
  if ((mode == kModeProxy || mode == kModeClient) && m_aggregateFrequency.load() == 0)
    m_aggregateFrequency.store(200);
  // Installed last, so the mode and frequency are in place before the first packet comes in. The
  // lambda captures nothing, as a plain function pointer requires, and therefore reaches the
  // object through VeNet and not through this.
  if (m_host.installHook)
    m_host.installHook([](int64_t d, const void* p, int32_t pl, const void* h, int32_t hl) {
      return VeNet->OnPostDecompress(d, p, pl, h, hl);
    });
  return true;
}

// ---- callbacks ------------------------------------------------------------------------------

void VellNet::Register(int32_t key, int32_t kind, VellNetCallback sender,
                       VellNetInfoCallback info) {
  // The key is sign-extended to 64 bits: -1 becomes 0xFFFFFFFFFFFFFFFF, not 0x00000000FFFFFFFF.
  // Deliver, RunQueue and UnregisterCallback convert it the same way; a different cast in one of
  // them would miss keys with the top bit set.
  const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(key));
  Zor::RWSpinlockWriteScoped hold(m_callbackLock);
  // Dropping the old entry first means the latest registration for a key replaces the earlier one,
  // whatever its kind.
  m_callbacks.remove(k);
  *m_callbacks.add(k) = DataCallbackRepr{kind, sender, info};
}

void VellNet::RegisterCallbackSync(VellNetCallback callback, int32_t key) {
  Register(key, kSync, callback, nullptr);
}
void VellNet::RegisterCallbackSync(VellNetInfoCallback callback, int32_t key) {
  Register(key, kSync, nullptr, callback);
}
void VellNet::RegisterCallbackFromPython(VellNetCallback callback, int32_t key) {
  Register(key, kFromPython, callback, nullptr);
}
void VellNet::RegisterCallbackFromPython(VellNetInfoCallback callback, int32_t key) {
  Register(key, kFromPython, nullptr, callback);
}
void VellNet::RegisterCallbackAsync(VellNetCallback callback, int32_t key) {
  Register(key, kAsync, callback, nullptr);
}
void VellNet::RegisterCallbackAsync(VellNetInfoCallback callback, int32_t key) {
  Register(key, kAsync, nullptr, callback);
}

// Jobs that Deliver has already queued carry their own copy of the callback pointer and still run
// after this returns. Jobs from QueuePacket look the key up when they run, so they find nothing.
void VellNet::UnregisterCallback(int32_t key) {
  Zor::RWSpinlockWriteScoped hold(m_callbackLock);
  m_callbacks.remove(static_cast<uint64_t>(static_cast<int64_t>(key)));
}

void VellNet::RegisterClientSessionCallback(VellNetSessionCallback callback) {
  // The function's address is its key, so registering the same callback twice leaves one entry and
  // it is called once per event.
  const uint64_t k = reinterpret_cast<uint64_t>(callback);
  Zor::RWSpinlockWriteScoped hold(m_sessionLock);
  m_sessions.remove(k);
  m_sessions.addItem(callback, k);
}

void VellNet::UnRegisterClientSessionCallback(VellNetSessionCallback callback) {
  Zor::RWSpinlockWriteScoped hold(m_sessionLock);
  m_sessions.remove(reinterpret_cast<uint64_t>(callback));
}

void VellNet::CallSessionCallbacks(int64_t charId, int64_t clientId, int32_t event) {
  // The read lock stays held while the callbacks run, so a session callback must not register or
  // unregister one: the write lock would wait for this very thread.
  Zor::RWSpinlockReadScoped hold(m_sessionLock);
  m_sessions.visit([&](uint64_t, VellNetSessionCallback cb) { cb(charId, clientId, event); });
}

// ---- delivery -------------------------------------------------------------------------------

VellNet::Job* VellNet::TakeJob() {
  {
    std::lock_guard lock(m_freeLock);
    if (!m_freeJobs.empty()) {
      Job* job = m_freeJobs.back();
      m_freeJobs.pop_back();
      return job;
    }
  }
  // Allocated after the free-list lock is dropped, so other threads are not held up by the
  // allocator.
  return new Job;
}

VellNet::Job* VellNet::MakeJob(const PacketInfo& info, VellNetCallback sender,
                               VellNetInfoCallback infoCallback, const void* payload,
                               int32_t length) {
  Job* job = TakeJob();
  job->sender = sender;
  job->info = infoCallback;
  job->packetInfo = info;
  job->length = length;
  job->next = nullptr;
  job->lookUpOnDelivery = false;
  // Set before any failure path, since ReturnJobs frees whatever this field holds and a recycled
  // job must not offer it a stale pointer.
  job->heapData = nullptr;
  // A payload of 4095 bytes stays inline and one of 4096 goes to the heap. A negative length turns
  // into a huge size_t here, so the malloc fails and the caller gets null.
  if (static_cast<size_t>(length) >= kInlinePayload) {
    job->heapData = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    if (!job->heapData) {
      ReturnJobs(&job, 1);
      return nullptr;
    }
  }
  if (length > 0) std::memcpy(job->heapData ? job->heapData : job->inlineData, payload, length);
  return job;
}

void VellNet::ReturnJobs(Job* const* jobs, size_t count) {
  // The payload copies are freed before the lock is taken, which keeps the locked part down to the
  // insert.
  for (size_t i = 0; i < count; ++i) {
    std::free(jobs[i]->heapData);
    jobs[i]->heapData = nullptr;
  }
  std::lock_guard lock(m_freeLock);
  try {
    m_freeJobs.insert(m_freeJobs.end(), jobs, jobs + count);
  } catch (const std::bad_alloc&) {
    for (size_t i = 0; i < count; ++i) delete jobs[i];  // no room to keep them
  }
}

// Returns true once the packet has been handed to a callback or queued, and false when no callback
// matches the key or the payload cannot be copied. The payload has to stay valid only until this
// returns, because queued jobs hold a copy.
bool VellNet::Deliver(const VellNetHeader& header, int64_t arrivalId, const void* payload,
                      int32_t length) {
  const uint64_t k = static_cast<uint64_t>(static_cast<int64_t>(header.key));
  // For queued kinds this lock is held until the job is in its queue, so once UnregisterCallback
  // returns, no further job with the old pointer can be added.
  Zor::RWSpinlockReadScoped hold(m_callbackLock);
  const DataCallbackRepr* repr = m_callbacks.get(k);
  if (!repr) {
    hold.release();
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                        "VellNet key[0x%08X] did not match a callback for delivery",
                        static_cast<uint32_t>(header.key));
    return false;
  }
  // Copied because the table entry may be replaced or removed as soon as the lock is released.
  const DataCallbackRepr callback = *repr;
  const PacketInfo info{header.sourceId, static_cast<int32_t>(header.latency), header.key,
                        arrivalId};
  if (callback.kind == kAsync) {
    // Released before the call, so an async callback may register or unregister callbacks itself.
    // It may also still be running when UnregisterCallback returns on another thread.
    hold.release();
    if (callback.sender)
      callback.sender(static_cast<uint64_t>(header.sourceId), header.key,
                      static_cast<const char*>(payload), length);
    else if (callback.info)
      callback.info(&info, static_cast<const char*>(payload), length);
    else
      ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                          "async callback with neither callback set");
    return true;
  }
  Job* job = MakeJob(info, callback.sender, callback.info, payload, length);
  if (!job) return false;
  RefreshPingClock();
  bool postCall = false;
  {
    std::lock_guard lock(m_queueLock);
    Queue& queue = callback.kind == kFromPython ? m_fromPython : m_sync;
    (queue.tail ? queue.tail->next : queue.head) = job;
    queue.tail = job;
    queue.filled.store(true, std::memory_order_release);
    // Only the packet that turns the flag from false to true posts a call. If three Python packets
    // arrive before DeliverEx runs, the first posts and the other two ride along in the same
    // queue.
    if (callback.kind == kFromPython && !m_pendingCall.exchange(true)) postCall = true;
  }
  // Both locks are gone before the host is called, so its functions may come back into this
  // object.
  hold.release();
  if (postCall && m_host.postPendingCall) m_host.postPendingCall();
  if (callback.kind == kSync && m_host.wakeMainLoop) m_host.wakeMainLoop();
  return true;
}

bool VellNet::QueuePacket(uint64_t senderId, int32_t packetKey, const char* payload,
                          int32_t length) {
  if (length < 0 || (length > 0 && !payload)) return false;
  // Both callbacks are left null and the key is looked up in RunQueue, so a packet may be queued
  // before its callback is registered. Unlike Deliver, this does not wake the main loop; the job
  // waits for the next DeliverCPackets.
  Job* job = MakeJob(PacketInfo{static_cast<int64_t>(senderId), 0, packetKey, 0}, nullptr, nullptr,
                     payload, length);
  if (!job) return false;
  job->lookUpOnDelivery = true;
  std::lock_guard lock(m_queueLock);
  (m_sync.tail ? m_sync.tail->next : m_sync.head) = job;
  m_sync.tail = job;
  m_sync.filled.store(true, std::memory_order_release);
  return true;
}

// Detaches the whole list under the lock and runs it unlocked, in arrival order. Callbacks can
// therefore queue more packets, which land in the emptied queue and wait for the next call.
void VellNet::RunQueue(Queue& queue, bool clearPending) {
  Job* jobs = nullptr;
  {
    std::lock_guard lock(m_queueLock);
    // Cleared under the same lock that takes the list. Were it cleared after the lock was
    // released, a job added in between would see the flag still set, post no call and be left
    // waiting.
    if (clearPending) m_pendingCall.store(false);
    jobs = queue.head;
    queue.head = queue.tail = nullptr;
    queue.filled.store(false, std::memory_order_relaxed);
  }
  // Run jobs go back to the free list a batch at a time: one lock for many jobs, and the
  // receiving threads find them again before the queue is drained.
  constexpr size_t kReturnBatch = 64;
  // With 150 jobs, two batches of 64 go back inside the loop and the last 22 after it.
  Job* done[kReturnBatch];
  size_t doneCount = 0;
  while (jobs) {
    Job* job = jobs;
    // Read before the job is returned, since another thread may then take it and overwrite next.
    jobs = job->next;
    // The lock ends with this block, before the callback runs. The entry's kind is not checked, so
    // even a key registered as async runs here on the draining thread. With no entry, both
    // pointers stay null and the packet is dropped silently.
    if (job->lookUpOnDelivery) {
      Zor::RWSpinlockReadScoped hold(m_callbackLock);
      const DataCallbackRepr* repr =
          m_callbacks.get(static_cast<uint64_t>(static_cast<int64_t>(job->packetInfo.key)));
      if (repr) {
        job->sender = repr->sender;
        job->info = repr->info;
      }
    }
    if (job->sender)
      job->sender(static_cast<uint64_t>(job->packetInfo.sourceId), job->packetInfo.key, job->Data(),
                  job->length);
    else if (job->info)
      job->info(&job->packetInfo, job->Data(), job->length);
    done[doneCount++] = job;
    if (doneCount == kReturnBatch) {
      ReturnJobs(done, doneCount);
      doneCount = 0;
    }
  }
  if (doneCount) ReturnJobs(done, doneCount);
}

void VellNet::DeliverCPackets() {
  // Keeps an idle frame from taking the queue lock. A packet queued just after this check is
  // picked up by the next call.
  if (!m_sync.filled.load(std::memory_order_acquire)) return;
  RunQueue(m_sync, false);
}

void VellNet::DeliverEx() {
  RunQueue(m_fromPython, true);
}

// ---- tables ---------------------------------------------------------------------------------

void VellNet::Renumber() {
  int32_t sequence = 0;
  m_transports.visit([&](uint64_t, TransportRepr* t) { t->sequence = sequence++; });
}

// Returns false when the descriptor was already known, yet the new record replaces the old one in
// that case too.
bool VellNet::EnumerateTransport(int64_t descriptor, int64_t id, const char* name, int64_t clientId,
                                 int64_t nodeId) {
  auto* t = new TransportRepr;
  t->descriptor = descriptor;
  t->id = id;
  // At most 127 characters are copied into the zeroed array, so the name always ends in a null.
  std::strncpy(t->name, name ? name : "", sizeof t->name - 1);
  t->clientId = clientId;
  t->nodeId = nodeId;
  // 17 is the length of the prefix, so any name that starts with it counts, provided a client id
  // came with it.
  t->isClient = std::strncmp(t->name, "tcp:packet:client", 17) == 0 && clientId != 0;
  // The id is copied out under the lock because another thread could delete the record afterwards;
  // from here on the pointer is only tested for null.
  const auto [existing, existingId] = UnderReadLock([&] {
    TransportRepr* found = m_descriptors.getItem(static_cast<uint64_t>(descriptor));
    return std::pair{found, found ? found->id : int64_t{0}};
  });
  if (existing) {
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                        "Attempting to enumerate a transport more than once [%lld]/[%lld]",
                        static_cast<long long>(existingId), static_cast<long long>(descriptor));
    PurgeTransport(existingId);
  }
  // The id announced again on another descriptor: every table forgets the old record, or its
  // clients would route through a record that is no longer numbered.
  const bool idTaken = UnderReadLock([&] { return TransportById(id) != nullptr; });
  if (idTaken) PurgeTransport(id);
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  m_descriptors.addItem(t, static_cast<uint64_t>(descriptor));
  m_transports.remove(static_cast<uint64_t>(id));
  m_transports.addItem(t, static_cast<uint64_t>(id));
  if (nodeId != 0) {
    m_nodes.remove(static_cast<uint64_t>(nodeId));
    m_nodes.addItem(t, static_cast<uint64_t>(nodeId));
  }
  Renumber();
  return existing == nullptr;
}

void VellNet::PurgeTransport(int64_t id) {
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  // The record is looked up again under the write lock, so a purge of an id that has gone
  // meanwhile does nothing.
  TransportRepr* t = TransportById(id);
  if (!t) return;
  m_transports.remove(static_cast<uint64_t>(id));
  // The descriptor or node id may have passed to another transport since; comparing the record
  // keeps that newer entry in place.
  if (m_descriptors.getItem(static_cast<uint64_t>(t->descriptor)) == t)
    m_descriptors.remove(static_cast<uint64_t>(t->descriptor));
  if (t->nodeId && m_nodes.getItem(static_cast<uint64_t>(t->nodeId)) == t)
    m_nodes.remove(static_cast<uint64_t>(t->nodeId));
  // Entries that refer to it, collected first: removal during a walk is by key.
  std::vector<uint64_t> doomed;
  m_proxies.visit([&](uint64_t k, TransportRepr* p) {
    if (p == t) doomed.push_back(k);
  });
  for (uint64_t k : doomed) m_proxies.remove(k);
  doomed.clear();
  m_clients.visit([&](uint64_t k, TransportRepr* c) {
    if (c == t) doomed.push_back(k);
  });
  for (uint64_t k : doomed) m_clients.remove(k);
  doomed.clear();
  // Copied out because the entries are removed before the session callbacks run.
  ClientMapping last{};
  int64_t lastChar = 0;
  m_chars.visit([&](uint64_t k, const ClientMapping& m) {
    if (m.transport == t) {
      doomed.push_back(k);
      last = m;
      lastChar = static_cast<int64_t>(k);
    }
  });
  for (uint64_t k : doomed) m_chars.remove(k);
  Renumber();
  // The tables no longer lead to the record, so it can be deleted outside the lock, and the
  // session callbacks may use the lookups without deadlocking.
  hold.release();
  delete t;
  // At this point doomed holds only character keys. However many characters were unmapped, one
  // event goes out, naming the last one visited.
  if (!doomed.empty()) CallSessionCallbacks(lastChar, static_cast<int64_t>(last.clientId), -2);
}

void VellNet::SetTransportNodeID(int64_t transportId, int64_t nodeId) {
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  if (TransportRepr* t = TransportById(transportId)) {
    // The old node id is dropped only if it still leads to this transport. A nodeId of 0 leaves
    // the transport without an entry in the node table.
    if (t->nodeId && m_nodes.getItem(static_cast<uint64_t>(t->nodeId)) == t)
      m_nodes.remove(static_cast<uint64_t>(t->nodeId));
    t->nodeId = nodeId;
    if (nodeId) {
      m_nodes.remove(static_cast<uint64_t>(nodeId));
      m_nodes.addItem(t, static_cast<uint64_t>(nodeId));
    }
  }
}

bool VellNet::AddClient(int64_t clientId, int64_t transportId) {
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  TransportRepr* t = TransportById(transportId);
  // A client is filed only under a transport that is already known, so EnumerateTransport has to
  // come first.
  if (t) {
    m_clients.remove(static_cast<uint64_t>(clientId));
    m_clients.addItem(t, static_cast<uint64_t>(clientId));
  }
  return t != nullptr;
}

void VellNet::MapCharToClient(int64_t charId, int64_t clientId) {
  if (charId == 0) return;
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  // The mapping needs a client that AddClient has filed; for an unknown one nothing is stored and
  // no event is sent. Mapping a character again moves it to the new client.
  TransportRepr* t = m_clients.getItem(static_cast<uint64_t>(clientId));
  if (t) {
    m_chars.remove(static_cast<uint64_t>(charId));
    *m_chars.add(static_cast<uint64_t>(charId)) = ClientMapping{t, static_cast<uint64_t>(clientId)};
  }
  hold.release();
  // The lock is released by now, so t serves only as a found flag and must not be dereferenced.
  if (t) CallSessionCallbacks(charId, clientId, -1);
}

void VellNet::PurgeClient(int64_t clientId) {
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  // Removes the client and its characters but leaves the transport record, which PurgeTransport
  // alone deletes.
  m_clients.remove(static_cast<uint64_t>(clientId));
  std::vector<uint64_t> doomed;
  m_chars.visit([&](uint64_t k, const ClientMapping& m) {
    if (m.clientId == static_cast<uint64_t>(clientId)) doomed.push_back(k);
  });
  for (uint64_t k : doomed) m_chars.remove(k);
  hold.release();
  // The walk is newest first: the last one removed is the last one visited.
  if (!doomed.empty()) CallSessionCallbacks(static_cast<int64_t>(doomed.back()), clientId, -2);
}

void VellNet::AddProxyNode(int64_t transportId, int64_t nodeId) {
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  if (TransportRepr* t = TransportById(transportId)) {
    m_proxies.remove(static_cast<uint64_t>(nodeId));
    m_proxies.addItem(t, static_cast<uint64_t>(nodeId));
  }
}

void VellNet::DelProxyNode(int64_t nodeId) {
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  m_proxies.remove(static_cast<uint64_t>(nodeId));
}

void VellNet::ClearProxyNodes() {
  Zor::RWSpinlockWriteScoped hold(m_tableLock);
  // Only the proxy entries go; the transports they point to stay in the other tables.
  m_proxies.clear();
}

// ---- lookups --------------------------------------------------------------------------------

int64_t VellNet::ClientIDFromCharID(int64_t charId) {
  return UnderReadLock([&] {
    const ClientMapping* m = m_chars.get(static_cast<uint64_t>(charId));
    return m ? static_cast<int64_t>(m->clientId) : int64_t{0};
  });
}

int64_t VellNet::CharIDFromClientID(int64_t clientId) {
  int64_t result = 0;
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  // Characters are keyed by their own id, so the reverse lookup walks the table and stops at the
  // first match; its cost grows with the number of mapped characters.
  m_chars.visit([&](uint64_t k, const ClientMapping& m) {
    if (m.clientId != static_cast<uint64_t>(clientId)) return true;
    result = static_cast<int64_t>(k);
    return false;
  });
  return result;
}

int64_t VellNet::GetTransportIDFromClientID(int64_t clientId) {
  return UnderReadLock([&] {
    TransportRepr* t = m_clients.getItem(static_cast<uint64_t>(clientId));
    return t ? t->id : 0;
  });
}

int64_t VellNet::GetTransportIDFromNodeID(int64_t nodeId) {
  return UnderReadLock([&] {
    TransportRepr* t = m_nodes.getItem(static_cast<uint64_t>(nodeId));
    return t ? t->id : 0;
  });
}

int64_t VellNet::GetNodeIDFromTransportID(int64_t transportId) {
  return UnderReadLock([&] {
    TransportRepr* t = TransportById(transportId);
    return t ? t->nodeId : 0;
  });
}

int64_t VellNet::GetClientIDFromTransportID(int64_t transportId) {
  if (m_mode.load() != kModeProxy) {
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                        "non-proxy [%d] asked for a clientID by descriptor", m_mode.load());
    return 0;
  }
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  TransportRepr* t = TransportById(transportId);
  const bool isClient = t && t->isClient;
  // Read while the lock protects the record; after the release t is only compared with null, and
  // the logging happens outside the lock.
  const int64_t result = isClient ? t->clientId : 0;
  hold.release();
  if (!t)
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_WARN, 0,
                        "transportID[%lld] not found in GetClientIDFromDescriptor",
                        static_cast<long long>(transportId));
  else if (!isClient)
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0, "transportID[%lld] not a client",
                        static_cast<long long>(transportId));
  return result;
}

bool VellNet::IsClient(int64_t transportId) {
  const int32_t mode = m_mode.load();
  // In these two modes the answer is false without a lookup, whatever the transport's own flag
  // says.
  if (mode == kModeServer || mode == kModeClient) return false;
  return UnderReadLock([&] {
    TransportRepr* t = TransportById(transportId);
    return t && t->isClient;
  });
}

// The caller must hold the table lock and keep it while using the result. Entries are counted, not
// distinct transports: one transport filed under node ids 5 and 6 counts as two and gives null.
VellNet::TransportRepr* VellNet::OnlyProxy(const char* what) {
  const uint32_t count = m_proxies.count();
  if (count == 0) {
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0, "client has no valid proxies on %s",
                        what);
    return nullptr;
  }
  if (count > 1) {
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0, "client too many[%d] proxies on %s",
                        static_cast<int32_t>(count), what);
    return nullptr;
  }
  TransportRepr* only = nullptr;
  m_proxies.visit([&](uint64_t, TransportRepr* t) { only = t; });
  return only;
}

int64_t VellNet::GetProxyNodeIDByClientID(int64_t clientId) {
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  // A client process ignores clientId, since its packets go through its single proxy.
  if (m_mode.load() == kModeClient) {
    TransportRepr* t = OnlyProxy("GetProxyNodeIDByClientID");
    return t ? t->nodeId : 0;
  }
  TransportRepr* t = m_clients.getItem(static_cast<uint64_t>(clientId));
  return t ? t->nodeId : 0;
}

// Pass true only when the calling thread already holds the table lock; with false, the method
// takes the read lock and calls itself.
int64_t VellNet::PickRandomProxyNodeId(bool lockHeld) {
  if (!lockHeld) {
    Zor::RWSpinlockReadScoped hold(m_tableLock);
    return PickRandomProxyNodeId(true);
  }
  const uint32_t count = m_proxies.count();
  int64_t result = 0;
  if (count > 0) {
    uint32_t position = count == 1 ? 0 : static_cast<uint32_t>(std::rand()) % count;
    m_proxies.visit([&](uint64_t, TransportRepr* t) {
      // Counts down to the chosen entry. With three proxies and position 1, the first visit sees 1
      // and goes on, the second sees 0 and takes that node.
      if (position-- != 0) return true;
      result = t->nodeId;
      return false;
    });
  }
  return result;
}

int32_t VellNet::GetProxyNodeList(int64_t** list) {
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  const int32_t count = static_cast<int32_t>(m_proxies.count());
  if (!list || !*list || count == 0) return 0;
  // On success the caller owns this array and must release it with free. When 0 is returned, *list
  // is left as it was.
  auto* out = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * static_cast<size_t>(count)));
  if (!out) return 0;
  int32_t i = 0;
  m_proxies.visit([&](uint64_t, TransportRepr* t) { out[i++] = t->nodeId; });
  *list = out;
  return count;
}

int32_t VellNet::GetLatencyToFirstHop() {
  if (m_mode.load() != kModeClient) return 0;
  Zor::RWSpinlockReadScoped hold(m_tableLock);
  int32_t result = 0;
  m_proxies.visit([&](uint64_t, TransportRepr* t) {
    result = t->latency.load();
    // Stops after the first proxy, so with several of them the others are not consulted; with none
    // the result stays 0.
    return false;
  });
  return result;
}

IVellNetTransport* VellNet::SetTransport(IVellNetTransport* transport) {
  // The pointer is not owned here: the caller keeps the new transport alive while it is installed,
  // and can put the returned one back afterwards.
  return m_transport.exchange(transport, std::memory_order_acq_rel);
}
