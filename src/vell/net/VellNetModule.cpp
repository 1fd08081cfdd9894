// `vell.net`, the routing layer's Python face, and the layer's start-up: the host transport's
// calls, the address-type constants and the receiver of batched events.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <thread>
#include <vector>

#include "IVellOS.h"
#include "IVellPyOS.h"
#include "PyCpp.h"
#include "Tio.h"
#include "ZorLog.h"
#include "net/BitPacker.h"
#include "net/VellNet.h"
#include "net/VellNetBatcher.h"
#include "net/VellNetKey.h"
#include "net/VellNetModule.h"
#include "net/VellNetStrings.h"
#include "net/VellNetValues.h"

using PyCpp::Ref;

namespace {

// ---- counters and settings ------------------------------------------------------------------

std::atomic<bool> s_batchingEnabled{false};

// ---- the host transport ---------------------------------------------------------------------

void LogError(const char* text) {
  ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0, "TesselIO: %s", text);
}

// TioSetStatusLogCallback gets this only when a script calls InstallLoggingCallbacks; LogError is
// hooked up unconditionally by VellNetInit.
void LogStatus(const char* text) {
  ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_INFO, 0, "TesselIO: %s", text);
}

// The interpreter runs pending calls on its main thread with the interpreter lock held. The result
// has to be 0, since -1 would raise whatever Python error is set in the code that happens to be
// running.
int RunDeliverEx(void*) {
  VeNet->DeliverEx();
  return 0;
}

int WakeFromPendingCall(void*) {
  VellWakePump();
  return 0;
}

// Py_AddPendingCall needs no interpreter lock, so any thread may come here. It returns nonzero
// when the queue has no room, and the loop retries until the call is in, so a delivery or wake-up
// is not lost.
void AddPendingCall(int (*call)(void*)) {
  // The runtime's queue of pending calls may be full for a moment.
  while (Py_AddPendingCall(call, nullptr) != 0) std::this_thread::yield();
}

// Returns as soon as the call is queued; DeliverEx itself runs later on the main thread.
void PostDeliverEx() {
  AddPendingCall(RunDeliverEx);
}

// The method is asked for at each wake, so a change made through SetWakeupMethod holds from the
// next one. The pending form reaches VellWakePump from the main thread, the other calls it on the
// caller's thread.
void WakeMainLoop() {
  if (TioGetWakeupMethodNumber() == TIO_WAKEUP_PENDING)
    AddPendingCall(WakeFromPendingCall);
  else
    VellWakePump();
}

// Milliseconds of the steady clock, cut to 32 bits, so setting the system time does not move it.
// It wraps after about 49.7 days; unsigned differences stay right across the wrap, as 5 minus
// 4294967290 gives 11.
uint32_t TickCount() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Copies the two address types out of the scripts' constants module, so that C++ routing compares
// with the same numbers scripts pass. Failure is logged and not returned: start-up goes on, and a
// constant that could not be read keeps the value it had.
void ReadAddressTypes() {
  Ref constants = Ref::Steal(PyImport_ImportModule("tessel.common.lib.const"));
  if (!constants) {
    PyErr_Clear();
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                        "VellNet Init failed to import address types from const, VellNet will "
                        "fail to route in this state");
    return;
  }
  struct Constant {
    const char* name;
    int32_t* value;
  };
  for (const Constant& c : {Constant{"ADDRESS_TYPE_NODE", &VellNet::m_constAddressTypeNode},
                            Constant{"ADDRESS_TYPE_CLIENT", &VellNet::m_constAddressTypeClient}}) {
    Ref value = Ref::Steal(PyObject_GetAttrString(constants.get(), c.name));
    // A result of -1 is either a true -1 or a failed conversion, and only PyErr_Occurred tells
    // them apart. A missing attribute also gives -1 here but is caught first by the null test.
    const long v = value ? PyLong_AsLong(value.get()) : -1;
    if (!value || (v == -1 && PyErr_Occurred())) {
      // Both failures leave a Python error set; it is cleared so the next lookup and the rest of
      // start-up do not run with an exception pending. The other constant is still tried.
      PyErr_Clear();
      ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                          "VellNet Init failed to import %s from const, VellNet will fail to "
                          "route in this state",
                          c.name);
      continue;
    }
    *c.value = static_cast<int32_t>(v);
  }
}

// ---- the receiver of batched events ---------------------------------------------------------

void ReceiveBatchedEvent(const PacketInfo*, const char* payload, int32_t length) {
  // Batched events flow from servers down to clients only.
  if (length <= 0 || VeNet->GetRoutingMode() != VellNet::kModeClient) return;
  // Packets can be delivered on threads that do not hold the interpreter lock. Ensure also nests,
  // so a caller that already holds it is fine; from here on the function must reach the matching
  // Release, which is why there are no early returns below.
  PyGILState_STATE gil = PyGILState_Ensure();
  BitPacker reader(payload, static_cast<size_t>(length));
  const char* type = nullptr;
  uint32_t typeLength = 0;
  // Reads in the order VellNetBatcher::Add wrote: the event's type through the shared string
  // table, then the payload value. Swapping either side alone would make the records unreadable.
  if (VellNetValues::SharedStrings().Unpack(&type, &typeLength, reader)) {
    Ref value = Ref::Steal(VellNetValues::Unserialize(reader));
    if (value && PyTuple_Check(value.get())) {
      // The type comes as pointer and length, while DispatchEvent takes a zero-terminated string,
      // so the copy supplies the terminator.
      const std::string name(type, typeLength);
      // There is no Python caller to receive an exception from a handler, so a failed dispatch is
      // cleared and the event is done with. Without PyOS the event is dropped.
      if (PyOS && !PyOS->DispatchEvent(name.c_str(), value.get())) PyErr_Clear();
    } else if (value) {
      ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_ERR, 0,
                          "VellNetCallback: Message must be a tuple");
    }
  }
  PyGILState_Release(gil);
}

// ---- vell.net -------------------------------------------------------------------------------

bool PrefixIs(const char* name, const char* prefix) {
  // Only the prefix's length is compared, ignoring case: "Server2" matches "server", but "serv"
  // does not, since its end differs from the fifth letter.
  return strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

PyObject* PySetMyNodeID(PyObject*, PyObject* args) {
  // A call that does not parse still has an effect: the node id goes back to 0 before the
  // exception is raised.
  long long id = 0;
  if (!PyArg_ParseTuple(args, "L:SetMyNodeID", &id)) {
    VeNet->SetMyNodeID(0);
    return nullptr;
  }
  VeNet->SetMyNodeID(id);
  Py_RETURN_NONE;
}

PyObject* PySetMode(PyObject*, PyObject* args) {
  // Once a mode is set, later calls never parse their argument, so even a bad one returns None
  // instead of raising.
  if (const int32_t mode = VeNet->GetRoutingMode(); mode != VellNet::kModeNone) {
    VeNet->SetMode(mode);  // refused and logged, whatever the argument
    Py_RETURN_NONE;
  }
  const char* name;
  if (!PyArg_ParseTuple(args, "s:SetMode", &name)) return nullptr;
  struct Personality {
    const char* prefix;
    int32_t mode;
    const char* line;
  };
  static const Personality personalities[] = {
      {"proxy", VellNet::kModeProxy, "VellNet personality set to PROXY"},
      {"server", VellNet::kModeServer, "VellNet personality set to SERVER"},
      {"client", VellNet::kModeClient, "VellNet personality set to CLIENT"},
  };
  for (const Personality& p : personalities) {
    if (!PrefixIs(name, p.prefix)) continue;
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_INFO, 0, "%s", p.line);
    VeNet->SetMode(p.mode);
    Py_RETURN_NONE;
  }
  // An unknown name is no error. SetMode is not called, so the mode stays kModeNone and a later
  // call can still choose one.
  ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_WARN, 0, "VellNet personality set to 'other'");
  Py_RETURN_NONE;
}

// The int-setting functions: one argument, stored by the setter.
template <void (*Set)(int32_t)>
PyObject* PySetInt(PyObject*, PyObject* args) {
  int value;
  // The "i" format raises OverflowError for numbers outside a C int, so the setter does not see a
  // truncated value.
  if (!PyArg_ParseTuple(args, "i", &value)) return nullptr;
  Set(value);
  Py_RETURN_NONE;
}
void SetMinPingFrequency(int32_t v) {
  VellNet::m_constMinPingFrequency = v;
}
// The batch thread reads the frequency back on each pass and uses it as its longest wait in
// milliseconds; 0 makes it wait 500.
void SetAggregateThreadFrequency(int32_t v) {
  VeNet->SetAggregateThreadFrequency(v);
}
void SetMinScheduledIOInterval(int32_t v) {
  VeNet->SetMinScheduledIOInterval(static_cast<uint32_t>(v));
}
void SetWatchdogInterval(int32_t v) {
  VeNet->SetWatchdogInterval(static_cast<uint32_t>(v));
}
// The flag is only stored and reported by IsBatchingEnabled. AddSendEvent and TransmitBatch do not
// consult it, so scripts have to ask before choosing the batched path.
void SetBatchingEnabled(int32_t v) {
  s_batchingEnabled.store(v != 0);
}

PyObject* PySetWakeupMethod(PyObject*, PyObject* args) {
  const char* name;
  if (!PyArg_ParseTuple(args, "s:SetWakeupMethod", &name)) return nullptr;
  // Names match by prefix, without regard to case. An unknown one raises RuntimeError and leaves
  // the current method in place.
  if (PrefixIs(name, "dynamic"))
    TioSetWakeupMethod(TIO_WAKEUP_DYNAMIC);
  else if (PrefixIs(name, "pending"))
    TioSetWakeupMethod(TIO_WAKEUP_PENDING);
  else
    return PyErr_Format(PyExc_RuntimeError, "Unknown TesselIO wake-up method [%s]", name);
  Py_RETURN_NONE;
}

PyObject* PyInstallLoggingCallbacks(PyObject*, PyObject*) {
  TioSetStatusLogCallback(LogStatus);
  Py_RETURN_NONE;
}

PyObject* PyGetLatencyToFirstHop(PyObject*, PyObject*) {
  // Modes other than client give None, so a script can tell "not applicable" from a measured 0.
  if (VeNet->GetRoutingMode() != VellNet::kModeClient) Py_RETURN_NONE;
  return PyLong_FromLong(VeNet->GetLatencyToFirstHop());
}

PyObject* PyGetRoutingMode(PyObject*, PyObject*) {
  // Indexed by the mode, so the order has to follow the constants' values 0 to 3. A mode outside
  // that range reads as "none".
  static const char* const names[] = {"none", "proxy", "server", "client"};
  const int32_t mode = VeNet->GetRoutingMode();
  return PyUnicode_FromString(names[mode >= 0 && mode <= 3 ? mode : 0]);
}

PyObject* PyEnumerateTransport(PyObject*, PyObject* args) {
  long long descriptor, id, ignored, user, node;
  const char* name;
  // The fourth argument must be present and an integer, though its value goes unused. The "z"
  // format lets the name be None, which arrives as a null pointer.
  if (!PyArg_ParseTuple(args, "LLzLLL:EnumerateTransport", &descriptor, &id, &name, &ignored, &user,
                        &node))
    return nullptr;
  return PyBool_FromLong(VeNet->EnumerateTransport(descriptor, id, name, user, node));
}

// The table functions of one or two 64-bit ids.
template <void (*Apply)(int64_t)>
PyObject* PyOneId(PyObject*, PyObject* args) {
  long long id;
  if (!PyArg_ParseTuple(args, "L", &id)) return nullptr;
  Apply(id);
  Py_RETURN_NONE;
}
template <void (*Apply)(int64_t, int64_t)>
PyObject* PyTwoIds(PyObject*, PyObject* args) {
  long long first, second;
  if (!PyArg_ParseTuple(args, "LL", &first, &second)) return nullptr;
  Apply(first, second);
  Py_RETURN_NONE;
}
// This and the four functions after it give VeNet's methods the plain function shape that PyOneId
// and PyTwoIds need as a template argument.
void SetTransportNodeID(int64_t transport, int64_t node) {
  VeNet->SetTransportNodeID(transport, node);
}
void MapCharToClient(int64_t character, int64_t client) {
  VeNet->MapCharToClient(character, client);
}
void AddProxyNode(int64_t transport, int64_t node) {
  VeNet->AddProxyNode(transport, node);
}
void PurgeTransport(int64_t id) {
  VeNet->PurgeTransport(id);
}
void DelProxyNode(int64_t id) {
  VeNet->DelProxyNode(id);
}

// Returns True whether or not the client was known, which is why it does not go through PyOneId,
// whose functions return None. AddClient, by contrast, returns the layer's own answer.
PyObject* PyPurgeClient(PyObject*, PyObject* args) {
  long long id;
  if (!PyArg_ParseTuple(args, "L:PurgeClient", &id)) return nullptr;
  VeNet->PurgeClient(id);
  Py_RETURN_TRUE;
}

PyObject* PyAddClient(PyObject*, PyObject* args) {
  long long client, transport;
  if (!PyArg_ParseTuple(args, "LL:AddClient", &client, &transport)) return nullptr;
  return PyBool_FromLong(VeNet->AddClient(client, transport));
}

PyObject* PyClearProxyNodes(PyObject*, PyObject*) {
  VeNet->ClearProxyNodes();
  Py_RETURN_NONE;
}

// The address type picks the route: a node, one client when the destination is nonzero, or the
// clients in the forks tuple when it is 0. Any other combination sends nothing and still returns
// None.
PyObject* PySendVellNetPacket(PyObject*, PyObject* args) {
  Py_buffer payload;
  long long addressType, destination;
  const char* type;
  int flag;
  PyObject* forks = nullptr;
  if (!PyArg_ParseTuple(args, "y*LLzi|O:SendVellNetPacket", &payload, &addressType, &destination,
                        &type, &flag, &forks))
    return nullptr;
  // The buffer view keeps the payload's memory in place while the sends run without the
  // interpreter lock. It has to be released on each way out, so a destructor does it. A failed
  // parse above releases its own view.
  struct Release {
    Py_buffer* b;
    ~Release() { PyBuffer_Release(b); }
  } release{&payload};
  if (payload.len == 0) {
    PyErr_SetString(PyExc_ValueError, "SendVellNetPacket payload must not be empty");
    return nullptr;
  }
  // The senders take a 32-bit length: 2147483647 bytes pass, one more is refused here instead of
  // being cut by the cast below.
  if (payload.len > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "SendVellNetPacket payload too large");
    return nullptr;
  }
  const int32_t key = type ? VellNetKeyFromName(type) : 0;
  const char* data = static_cast<const char*>(payload.buf);
  const auto length = static_cast<int32_t>(payload.len);
  // Sends touch no Python object: other threads run meanwhile.
  if (addressType == VellNet::m_constAddressTypeNode) {
    // The two macros open and close one block holding the saved thread state. A return between
    // them would leave without the interpreter lock. The flag argument is not used on this route.
    Py_BEGIN_ALLOW_THREADS VeNet->SendPacketToNode(destination, key, data, length, 0);
    Py_END_ALLOW_THREADS
  } else if (addressType == VellNet::m_constAddressTypeClient && destination != 0) {
    Py_BEGIN_ALLOW_THREADS VeNet->SendPacketToClient(static_cast<uint64_t>(destination), key, data,
                                                     length, flag != 0 ? 1 : 0);
    Py_END_ALLOW_THREADS
  } else if (addressType == VellNet::m_constAddressTypeClient && forks && PyTuple_Check(forks)) {
    // The ids are copied into plain integers while the lock is held, as the send below may not
    // touch the tuple. All are converted before anything is sent, so one bad target means no
    // client gets the packet.
    std::vector<uint64_t> targets;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(forks); ++i) {
      const long long target = PyLong_AsLongLong(PyTuple_GET_ITEM(forks, i));
      // Here -1 is refused even when it is a genuine value; the message is set only if the
      // conversion did not already raise.
      if (target == -1) {
        if (!PyErr_Occurred())
          PyErr_SetString(PyExc_ValueError, "SendVellNetPacket fork target must not be -1");
        return nullptr;
      }
      targets.push_back(static_cast<uint64_t>(target));
    }
    // An empty tuple sends nothing. This differs from AddSendEvent, where an empty client list
    // means every client.
    if (!targets.empty()) {
      Py_BEGIN_ALLOW_THREADS VeNet->SendPacketToClientList(targets.data(),
                                                           static_cast<int32_t>(targets.size()),
                                                           key, data, length, flag != 0 ? 1 : 0);
      Py_END_ALLOW_THREADS
    }
  }
  Py_RETURN_NONE;
}

PyObject* PyAddSendEvent(PyObject*, PyObject* args) {
  PyObject* clients;
  const char* type;
  Py_ssize_t typeLength;
  PyObject* payload;
  // The clients argument is one integer id or a list of them. Because PY_SSIZE_T_CLEAN is defined
  // before Python.h, "s#" writes a Py_ssize_t length; the type may therefore contain zero bytes.
  if (!PyArg_ParseTuple(args, "Os#O:AddSendEvent", &clients, &type, &typeLength, &payload))
    return nullptr;
  if (!VellNetBatcher::Instance().Add(clients, type, typeLength, payload)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* PyTransmitBatch(PyObject*, PyObject*) {
  // Only wakes the batch thread and returns; the packets go out from that thread afterwards.
  VellNetBatcher::Instance().Signal();
  Py_RETURN_NONE;
}

PyObject* PyIsBatchingEnabled(PyObject*, PyObject*) {
  return PyBool_FromLong(s_batchingEnabled.load());
}

PyObject* PyTestSerializer(PyObject*, PyObject* args) {
  PyObject* value;
  if (!PyArg_ParseTuple(args, "O:TestSerializer", &value)) return nullptr;
  BitPackerManaged writer;
  std::span<const uint8_t> bytes;
  // The check is whether the value can be written and read back, not whether the result equals the
  // original.
  if (!VellNetValues::Serialize(value, writer) || !writer.Finish(&bytes)) {
    PyErr_Clear();
    Py_RETURN_FALSE;
  }
  BitPacker reader(bytes.data(), bytes.size());
  Ref back = Ref::Steal(VellNetValues::Unserialize(reader));
  // A failed read is reported as False, so its exception must not stay pending beside a valid
  // return value. A payload of None reads back as the None object, which is not null and counts as
  // success.
  PyErr_Clear();
  return PyBool_FromLong(static_cast<bool>(back));
}

PyObject* PyGetStats(PyObject*, PyObject*) {
  // The last four entries are constant zeros, kept so the dict has its full set of keys. "K" reads
  // an unsigned long long from the variable arguments, hence the casts. The bytes are counted when
  // a record is queued, not when it is sent.
  return Py_BuildValue("{sKsKsKsKsKsK}", "numberTotal",
                       static_cast<unsigned long long>(VellNetValues::NumberTotal()), "bytes",
                       static_cast<unsigned long long>(VellNetBatcher::Instance().BytesBatched()),
                       "numberFellback", 0ULL, "bytesCompare", 0ULL, "stringHits", 0ULL,
                       "stringMisses", 0ULL);
}

PyObject* PySetNewStringMaxLen(PyObject*, PyObject* args) {
  // The current limit is the default for the optional argument, so a call without one stores the
  // same value back.
  unsigned int length = VellNetValues::SharedStrings().GetNewStringMaxLen();
  if (!PyArg_ParseTuple(args, "|I:SetNewStringMaxLen", &length)) return nullptr;
  VellNetValues::SharedStrings().SetNewStringMaxLen(length);
  Py_RETURN_NONE;
}

PyObject* PyGetNewStringMaxLen(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(VellNetValues::SharedStrings().GetNewStringMaxLen());
}

// A dict of text -> count from one of the string tables.
template <bool kCatalogue>
PyObject* PyDumpStrings(PyObject*, PyObject*) {
  Ref dict = Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  // The visitor has no way to stop the walk, so after a failure the remaining entries fall through
  // and the first exception is the one raised.
  bool ok = true;
  auto add = [&](std::string_view text, uint64_t count) {
    if (!ok) return;
    Ref key = Ref::Steal(PyCpp::FromUtf8(text));
    Ref value = Ref::Steal(PyLong_FromUnsignedLongLong(count));
    // The dict takes its own references to key and value; the two Refs drop theirs when the lambda
    // ends.
    ok = key && value && PyDict_SetItem(dict.get(), key.get(), value.get()) == 0;
  };
  if constexpr (kCatalogue)
    VellNetValues::SharedStrings().VisitCatalogue(add);
  else
    VellNetValues::SharedStrings().VisitTable(add);
  // On failure the Ref frees the half-filled dict and null goes back with the exception set.
  return ok ? dict.release() : nullptr;
}

PyObject* PyDumpTransportTable(PyObject*, PyObject*) {
  VeNet->VisitTransports([](const VellNet::TransportRepr& t) {
    char line[256];
    // Lines longer than 255 characters are cut. The casts match the ids to the %lld format
    // whatever type int64_t is on the platform.
    std::snprintf(line, sizeof line, "%s:%lld - ID[%lld] : node[%lld] clientID[%lld]", t.name,
                  static_cast<long long>(t.descriptor), static_cast<long long>(t.id),
                  static_cast<long long>(t.nodeId), static_cast<long long>(t.clientId));
    // The finished line is passed as an argument, never as the format, so a percent sign in a
    // transport's name is printed as it is.
    ZOR::LogFuncChannel(g_vellNetChannel, ZOR::LOGTYPE_WARN, 0, "%s", line);
    std::printf("%s\n", line);
  });
  std::fflush(stdout);
  Py_RETURN_NONE;
}

// Entries marked METH_NOARGS raise TypeError when given arguments. TransmitBatch, GetStats,
// ClearProxyNodes and InstallLoggingCallbacks are METH_VARARGS but do not look at theirs, so they
// accept anything.
PyMethodDef s_methods[] = {
    {"SetMyNodeID", PySetMyNodeID, METH_VARARGS, "Identify this node."},
    {"SetTransportNodeID", PyTwoIds<SetTransportNodeID>, METH_VARARGS,
     "Set the node id of this transport."},
    {"SetMode", PySetMode, METH_VARARGS,
     "How low-level routing should act: set once and only once."},
    {"SetMinPingFrequency", PySetInt<SetMinPingFrequency>, METH_VARARGS,
     "Least time in seconds before latency is measured again."},
    {"SetAggregateThreadFrequency", PySetInt<SetAggregateThreadFrequency>, METH_VARARGS,
     "Longest time in ms before every coalescing transport is visited."},
    {"SetMinScheduledIOInterval", PySetInt<SetMinScheduledIOInterval>, METH_VARARGS,
     "Least time between packet wake-ups of the library, default 15 ms."},
    {"SetWatchdogInterval", PySetInt<SetWatchdogInterval>, METH_VARARGS,
     "Interval at which the watchdog checks for unserviced packets."},
    {"SetWakeupMethod", PySetWakeupMethod, METH_VARARGS,
     "Set the transport layer's tasklet wake-up method."},
    {"GetWakeupMethod", TioGetWakeupMethod, METH_VARARGS,
     "Read the transport layer's wake-up method."},
    {"InstallLoggingCallbacks", PyInstallLoggingCallbacks, METH_VARARGS,
     "Let the transport layer write into the library's log."},
    {"GetLatencyToFirstHop", PyGetLatencyToFirstHop, METH_NOARGS,
     "Client only: latency to the proxy."},
    {"GetRoutingMode", PyGetRoutingMode, METH_NOARGS, "The routing mode."},
    {"EnumerateTransport", PyEnumerateTransport, METH_VARARGS,
     "Give the layer the transport routing table used for automatic routing in a proxy."},
    {"PurgeTransport", PyOneId<PurgeTransport>, METH_VARARGS, "Remove it from the tables."},
    {"SendVellNetPacket", PySendVellNetPacket, METH_VARARGS,
     "Build a ready-for-wire header for a message of the application's network layer and "
     "send it."},
    {"AddClient", PyAddClient, METH_VARARGS, "Add a client to a transport."},
    {"MapCharToClient", PyTwoIds<MapCharToClient>, METH_VARARGS,
     "Associate the client with the character."},
    {"PurgeClient", PyPurgeClient, METH_VARARGS, "Remove the client."},
    {"AddProxyNode", PyTwoIds<AddProxyNode>, METH_VARARGS,
     "Mark this existing transport as a proxy."},
    {"DelProxyNode", PyOneId<DelProxyNode>, METH_VARARGS, "Forget this proxy."},
    {"ClearProxyNodes", PyClearProxyNodes, METH_VARARGS, "Forget all proxies."},
    {"AddSendEvent", PyAddSendEvent, METH_VARARGS,
     "The layer's form of forwarding a notification down to clients."},
    {"TransmitBatch", PyTransmitBatch, METH_VARARGS, "Transmit everything batched."},
    {"IsBatchingEnabled", PyIsBatchingEnabled, METH_NOARGS, nullptr},
    {"SetBatchingEnabled", PySetInt<SetBatchingEnabled>, METH_VARARGS,
     "Enable or disable batching."},
    {"TestSerializer", PyTestSerializer, METH_VARARGS, "Check the coder with this payload."},
    {"GetStats", PyGetStats, METH_VARARGS, "Internal statistics."},
    {"SetNewStringMaxLen", PySetNewStringMaxLen, METH_VARARGS,
     "Longest string to catalogue; 0 disables, the default."},
    {"GetNewStringMaxLen", PyGetNewStringMaxLen, METH_NOARGS, nullptr},
    {"DumpStringTable", PyDumpStrings<false>, METH_NOARGS, "The cacheable strings and their use."},
    {"DumpNewStringTable", PyDumpStrings<true>, METH_NOARGS, "The new strings and their use."},
    {"DumpTransportTable", PyDumpTransportTable, METH_NOARGS, "Show the routing table."},
    {nullptr, nullptr, 0, nullptr},
};
// The count includes the null entry that ends the table, so adding a function means raising both
// numbers.
static_assert(std::size(s_methods) == 33, "vell.net has 32 functions");

// The size of -1 tells Python that the module keeps its state in globals and has no state of its
// own for each interpreter. Python keeps pointing at this definition, so it must be static.
PyModuleDef s_moduleDef = {PyModuleDef_HEAD_INIT,
                           "vell.net",
                           "The packet routing layer.",
                           -1,
                           s_methods,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};

// The batch thread goes first because it sends through the transport; Stop joins it, so its last
// pass is over before the transport shuts down.
void StopThreadsAtExit() {
  VellNetBatcher::Instance().Stop();
  TioShutdown();
}

}  // namespace

// The caller must hold the interpreter lock. Each call builds and registers a module, but the
// layer beneath is started by the first successful one only. False leaves a Python error set.
bool VellNetInit(PyObject* vell) {
  PyObject* module = PyModule_Create(&s_moduleDef);
  if (!module) return false;
  // Not a package: an import of "vell.net" finds the submodule here.
  const bool added = PyDict_SetItemString(PyImport_GetModuleDict(), "vell.net", module) == 0 &&
                     PyModule_AddObjectRef(vell, "net", module) == 0;
  // Both registrations take their own reference, so the one from PyModule_Create is dropped
  // whether they succeeded or not.
  Py_DECREF(module);
  if (!added) return false;
  static bool s_started = false;
  if (s_started) return true;  // one layer a process, whatever the module's life
  s_started = true;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  ReadAddressTypes();
  // The transport's module stops its I/O threads while the interpreter is still whole.
  if (Ref tio = Ref::Steal(PyImport_ImportModule("tio")); !tio) PyErr_Clear();
  // The entries are positional and must keep the order of the host structure. The host has to be
  // in place before the batch thread starts, since that thread uses VeNet from its first pass.
  VeNet->SetHost({TioSendPacket, TioGetMaxPacketsize, TioFormatPacket, TioSendFormattedPacket,
                  TioAddPacketCallbackPostDecompress, TickCount, PostDeliverEx, WakeMainLoop});
  TioSetErrorLogCallback(LogError);
  VeNet->SetAggregateThreadFrequency(0);
  VellNetValues::ClearNumberTotal();
  VellNetBatcher::Instance().ClearBytesBatched();
  // Registered in every mode, because scripts choose the mode later through SetMode; the receiver
  // checks for client mode on each packet.
  VeNet->RegisterCallbackFromPython(ReceiveBatchedEvent, VellNet::m_constBatchKey);
  // The first pass runs without waiting, so the host, the frequency and the cleared counters must
  // all be set before this.
  VellNetBatcher::Instance().Start();
  // Registered after the statics above exist, so the threads stop before they go.
  std::atexit(StopThreadsAtExit);
  return true;
}
