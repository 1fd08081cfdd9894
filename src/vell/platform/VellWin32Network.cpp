// vell.win32's TCP statistics of the process's own connections and the network adapters.
// Statistics are switched per connection in this layer; a switched-on connection reads the
// kernel's tcp_info, and every field of the system's statistics records is present, those
// without a Linux source 0.
#include <arpa/inet.h>

#include <cerrno>
#include <set>
#include <vector>

#include "PlatformLastError.h"
#include "PlatformNetworkAdapters.h"
#include "PlatformTcpConnections.h"
#include "PyCpp.h"
#include "platform/VellWin32.h"
#include "platform/VellWin32Functions.h"

namespace {

// Reports the process's IPv4 TCP connections and the network adapters as Python lists of
// dictionaries. The toggle call stores the socket inodes of the current connections in a shared
// set; the read call lists the connections and adds statistics to those that are in the set and
// have kernel data. Tables pair each field name with a reader, so one loop builds all the records.
// Both calls also drop inodes that are no longer live.
constexpr uint32_t kErrorNoData = 232;

using Reader = uint64_t (*)(const PlatformTcpConnection&);

struct Field {
  const char* name;
  Reader read;  // null: no Linux source, always 0
};

// Times in tcp_info are microseconds; the records count milliseconds.
constexpr uint64_t Ms(uint64_t microseconds) {
  // The division drops the remainder: 1999 microseconds become 1, and a round trip of 250
  // microseconds reads as 0.
  return microseconds / 1000;
}

// The kernel's busy time includes the spans limited by the receive window and the send buffer, so
// what is left is counted as congestion limited. Busy 9,000,000, window 2,000,000 and buffer
// 1,000,000 give 6000 ms. The comparison keeps the unsigned subtraction from wrapping when the
// parts exceed the total.
uint64_t CwndLimitedMs(const PlatformTcpConnection& c) {
  const uint64_t other = c.info.tcpi_rwnd_limited + c.info.tcpi_sndbuf_limited;
  return Ms(c.info.tcpi_busy_time > other ? c.info.tcpi_busy_time - other : 0);
}

// The lambda captures nothing, so it converts to a plain Reader pointer and the tables can be
// constexpr. The expression must call the connection c.
#define FROM(expression) [](const PlatformTcpConnection& c) -> uint64_t { return (expression); }

// DataBytesIn and ThruBytesReceived read the same kernel counter, so they are equal. DataBytesOut
// includes retransmitted bytes, whereas ThruBytesAcked counts acknowledged ones.
constexpr Field kConnData[] = {
    {"DataBytesOut", FROM(c.info.tcpi_bytes_sent)},
    {"DataSegsOut", FROM(c.info.tcpi_data_segs_out)},
    {"DataBytesIn", FROM(c.info.tcpi_bytes_received)},
    {"DataSegsIn", FROM(c.info.tcpi_data_segs_in)},
    {"SegsOut", FROM(c.info.tcpi_segs_out)},
    {"SegsIn", FROM(c.info.tcpi_segs_in)},
    {"SoftErrors", nullptr},
    {"SoftErrorReason", nullptr},
    {"SndUna", nullptr},
    {"SndNxt", nullptr},
    {"SndMax", nullptr},
    {"ThruBytesAcked", FROM(c.info.tcpi_bytes_acked)},
    {"RcvNxt", nullptr},
    {"ThruBytesReceived", FROM(c.info.tcpi_bytes_received)},
};

// The kernel counts the congestion window and threshold in segments, and the segment size turns
// them into bytes: 10 segments of 1448 give 14480. Widening comes before the multiplication
// because the very large threshold of a connection without losses would overflow 32 bits.
constexpr Field kCongData[] = {
    {"SndLimTransRwin", nullptr},
    {"SndLimTimeRwin", FROM(Ms(c.info.tcpi_rwnd_limited))},
    {"SndLimBytesRwin", nullptr},
    {"SndLimTransCwnd", nullptr},
    {"SndLimTimeCwnd", FROM(CwndLimitedMs(c))},
    {"SndLimBytesCwnd", nullptr},
    {"SndLimTransSnd", nullptr},
    {"SndLimTimeSnd", FROM(Ms(c.info.tcpi_sndbuf_limited))},
    {"SndLimBytesSnd", nullptr},
    {"SlowStart", nullptr},
    {"CongAvoid", nullptr},
    {"OtherReductions", nullptr},
    {"CurCwnd", FROM(uint64_t{c.info.tcpi_snd_cwnd} * c.info.tcpi_snd_mss)},
    {"MaxSsCwnd", nullptr},
    {"MaxCaCwnd", nullptr},
    {"CurSsthresh", FROM(uint64_t{c.info.tcpi_snd_ssthresh} * c.info.tcpi_snd_mss)},
    {"MaxSsthresh", nullptr},
    {"MinSsthresh", nullptr},
};

// SampleRtt and SmoothedRtt both come from the kernel's smoothed round trip time, so they do not
// differ here.
constexpr Field kPathData[] = {
    {"FastRetran", nullptr},
    {"Timeouts", nullptr},
    {"SubsequentTimeouts", nullptr},
    {"CurTimeoutCount", FROM(c.info.tcpi_backoff)},
    {"AbruptTimeouts", nullptr},
    {"PktsRetrans", FROM(c.info.tcpi_total_retrans)},
    {"BytesRetrans", FROM(c.info.tcpi_bytes_retrans)},
    {"DupAcksIn", nullptr},
    {"SacksRcvd", nullptr},
    {"SackBlocksRcvd", nullptr},
    {"CongSignals", nullptr},
    {"PreCongSumCwnd", nullptr},
    {"PreCongSumRtt", nullptr},
    {"PostCongSumRtt", nullptr},
    {"PostCongCountRtt", nullptr},
    {"EcnSignals", nullptr},
    {"EceRcvd", nullptr},
    {"SendStall", nullptr},
    {"QuenchRcvd", nullptr},
    {"RetranThresh", FROM(c.info.tcpi_reordering)},
    {"SndDupAckEpisodes", nullptr},
    {"SumBytesReordered", nullptr},
    {"NonRecovDa", nullptr},
    {"NonRecovDaEpisodes", nullptr},
    {"AckAfterFr", nullptr},
    {"DsackDups", FROM(c.info.tcpi_dsack_dups)},
    {"SampleRtt", FROM(Ms(c.info.tcpi_rtt))},
    {"SmoothedRtt", FROM(Ms(c.info.tcpi_rtt))},
    {"RttVar", FROM(Ms(c.info.tcpi_rttvar))},
    {"MaxRtt", nullptr},
    {"MinRtt", FROM(Ms(c.info.tcpi_min_rtt))},
    {"SumRtt", nullptr},
    {"CountRtt", nullptr},
    {"CurRto", FROM(Ms(c.info.tcpi_rto))},
    {"MaxRto", nullptr},
    {"MinRto", nullptr},
    {"CurMss", FROM(c.info.tcpi_snd_mss)},
    {"MaxMss", nullptr},
    {"MinMss", nullptr},
    {"SpuriousRtoDetections", nullptr},
};

// The receive queue length comes from the connection record itself, not from tcp_info.
constexpr Field kRecData[] = {
    {"CurRwinSent", nullptr},    {"MaxRwinSent", nullptr},
    {"MinRwinSent", nullptr},    {"LimRwin", nullptr},
    {"DupAckEpisodes", nullptr}, {"DupAcksOut", nullptr},
    {"CeRcvd", nullptr},         {"EcnSent", nullptr},
    {"EcnNoncesRcvd", nullptr},  {"CurReasmQueue", nullptr},
    {"MaxReasmQueue", nullptr},  {"CurAppRQueue", FROM(c.receiveQueue)},
    {"MaxAppRQueue", nullptr},   {"WinScaleSent", FROM(c.info.tcpi_rcv_wscale)},
};

constexpr Field kBandwidthData[] = {
    {"OutboundBandwidth", FROM(c.info.tcpi_delivery_rate * 8)},  // bytes/s to bits/s
    {"InboundBandwidth", nullptr},
    {"OutboundInstability", nullptr},
    {"InboundInstability", nullptr},
    {"OutboundBandwidthPeaked", nullptr},
    {"InboundBandwidthPeaked", nullptr},
};

#undef FROM

// The count travels with the pointer because the field tables have no terminating row.
struct Kind {
  const char* key;
  const Field* fields;
  size_t count;
};

constexpr Kind kKinds[] = {
    {"connData", kConnData, std::size(kConnData)},
    {"congData", kCongData, std::size(kCongData)},
    {"pathData", kPathData, std::size(kPathData)},
    {"recData", kRecData, std::size(kRecData)},
    {"bwidthData", kBandwidthData, std::size(kBandwidthData)},
};

// The connections switched on, by socket inode; those that are gone are dropped on each read.
std::set<uint64_t>& SwitchedOn() {
  // Allocated on first use and not freed, so the set outlives static destruction. The code here
  // touches it only while holding the Python lock.
  static auto* set = new std::set<uint64_t>;
  return *set;
}

bool OwnConnections(bool withStatistics, std::vector<PlatformTcpConnection>& connections) {
  bool ok;
  // The Python lock is released while the table is read, so other threads can run; only plain C++
  // data is touched meanwhile. The two macros open and close a block, hence the result variable
  // declared before them. The exception is set once the lock is held again.
  Py_BEGIN_ALLOW_THREADS ok = PlatformOwnTcpConnections(withStatistics, connections);
  Py_END_ALLOW_THREADS if (!ok) {
    PyErr_SetString(PyExc_RuntimeError, "GetExtendedTcpTable errored when retrieving the table");
    return false;
  }
  return true;
}

// The addresses go into in_addr unchanged, so they must already be in network byte order. The
// ports are passed on as plain numbers.
bool SetAddresses(PyObject* dict, const PlatformTcpConnection& c) {
  char local[INET_ADDRSTRLEN] = {}, remote[INET_ADDRSTRLEN] = {};
  in_addr l{c.localAddress}, r{c.remoteAddress};
  inet_ntop(AF_INET, &l, local, sizeof local);
  inet_ntop(AF_INET, &r, remote, sizeof remote);
  PyCpp::Ref values[] = {PyCpp::Ref::Steal(PyUnicode_FromString(local)),
                         PyCpp::Ref::Steal(PyUnicode_FromString(remote)),
                         PyCpp::Ref::Steal(PyLong_FromUnsignedLong(c.localPort)),
                         PyCpp::Ref::Steal(PyLong_FromUnsignedLong(c.remotePort))};
  const char* keys[] = {"localAddr", "remoteAddr", "localPort", "remotePort"};
  for (size_t i = 0; i < 4; ++i)
    if (!values[i] || PyDict_SetItemString(dict, keys[i], values[i].get()) < 0) return false;
  return true;
}

bool SetStatistics(PyObject* dict, const PlatformTcpConnection& c) {
  for (const Kind& kind : kKinds) {
    PyCpp::Ref sub = PyCpp::Ref::Steal(PyDict_New());
    if (!sub) return false;
    for (size_t i = 0; i < kind.count; ++i) {
      const Field& f = kind.fields[i];
      // A field without a reader still gets an entry with 0, so scripts can look up each name
      // without testing for it.
      PyCpp::Ref value = PyCpp::Ref::Steal(PyLong_FromUnsignedLongLong(f.read ? f.read(c) : 0));
      if (!value || PyDict_SetItemString(sub.get(), f.name, value.get()) < 0) return false;
    }
    if (PyDict_SetItemString(dict, kind.key, sub.get()) < 0) return false;
  }
  return true;
}

PyObject* AddressList(const std::vector<PlatformAdapterAddress>& addresses) {
  // The system's list always has its first node: "0.0.0.0" when there is no address.
  static const std::vector<PlatformAdapterAddress> kEmpty = {{"0.0.0.0", "0.0.0.0"}};
  const auto& nodes = addresses.empty() ? kEmpty : addresses;
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  for (const PlatformAdapterAddress& a : nodes) {
    PyCpp::Ref entry = PyCpp::Ref::Steal(Py_BuildValue(
        "{s:s,s:s,s:i}", "IpAddress", a.address.c_str(), "IpMask", a.mask.c_str(), "Context", 0));
    // The list takes its own reference to the entry, and the local one ends with the iteration.
    if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
  }
  return list.release();
}

// Each object is made only if the one before succeeded, so the first error is kept and the single
// test of hardware covers all three. The hardware address becomes bytes with an explicit length,
// since it may contain zeros. In the format, "s:[]" takes a key but no value, which is why the
// server keys have no argument after them.
PyObject* AdapterDict(const PlatformNetworkAdapter& a) {
  PyCpp::Ref addresses = PyCpp::Ref::Steal(AddressList(a.addresses));
  PyCpp::Ref gateways = PyCpp::Ref::Steal(addresses ? AddressList(a.gateways) : nullptr);
  PyCpp::Ref hardware = PyCpp::Ref::Steal(
      gateways ? PyBytes_FromStringAndSize(a.hardwareAddress.data(),
                                           static_cast<Py_ssize_t>(a.hardwareAddress.size()))
               : nullptr);
  if (!hardware) return nullptr;
  // DHCP and WINS are not known here: off, no servers, no lease.
  return Py_BuildValue("{s:s,s:s,s:O,s:k,s:k,s:O,s:O,s:O,s:[],s:O,s:[],s:[],s:K,s:K}",
                       "AdapterName", a.name.c_str(), "Description", a.name.c_str(), "Address",
                       hardware.get(), "Index", static_cast<unsigned long>(a.index), "Type",
                       static_cast<unsigned long>(a.type), "DhcpEnabled", Py_False, "IpAddressList",
                       addresses.get(), "GatewayList", gateways.get(), "DhcpServer", "HaveWins",
                       Py_False, "PrimaryWinsServer", "SecondaryWinsServer", "LeaseObtained", 0ULL,
                       "LeaseExpires", 0ULL);
}

}  // namespace

PyObject* PyToggleTcpEStats(PyObject*, PyObject* args) {
  int32_t on = 0;
  if (!PyArg_ParseTuple(args, "i:ToggleTCPEStats", &on)) return nullptr;
  std::vector<PlatformTcpConnection> connections;
  // Only the inodes are needed here, so the statistics are not requested.
  if (!OwnConnections(false, connections)) return nullptr;
  std::set<uint64_t>& switched = SwitchedOn();
  std::set<uint64_t> live;
  for (const PlatformTcpConnection& c : connections) live.insert(c.inode);
  // After this and the loop below, the set equals the live connections or is empty. With 7 and 9
  // stored and 9 and 12 live, switching on leaves 9 and 12. Connections opened later stay off
  // until the next call.
  std::erase_if(switched, [&](uint64_t inode) { return !live.count(inode); });
  for (uint64_t inode : live) {
    if (on)
      switched.insert(inode);
    else
      switched.erase(inode);
  }
  Py_RETURN_NONE;
}

PyObject* PyGetProcessTcpEStats(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":ProcessTCPStatus")) return nullptr;
  std::vector<PlatformTcpConnection> connections;
  std::set<uint64_t>& switched = SwitchedOn();
  // Statistics are requested only when at least one connection is switched on.
  if (!OwnConnections(!switched.empty(), connections)) return nullptr;
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  std::set<uint64_t> live;
  for (const PlatformTcpConnection& c : connections) {
    live.insert(c.inode);
    PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
    // The dictionary joins the list before it is filled; both references name the same object, so
    // later keys show up in the list.
    if (!dict || PyList_Append(list.get(), dict.get()) < 0 || !SetAddresses(dict.get(), c))
      return nullptr;
    // A connection that is switched off or has no kernel data keeps just its address and port
    // keys.
    if (c.hasInfo && switched.count(c.inode) && !SetStatistics(dict.get(), c)) return nullptr;
  }
  // The system can reuse the inode number of a closed socket, and a stale entry would make a new
  // connection look switched on.
  std::erase_if(switched, [&](uint64_t inode) { return !live.count(inode); });
  return list.release();
}

PyObject* PyGetAdaptersInfo(PyObject*, PyObject*) {
  std::vector<PlatformNetworkAdapter> adapters;
  // The call's name takes the file name slot, so scripts find it in the exception's filename.
  if (!PlatformNetworkAdapters(adapters))
    return RaiseWin32Error("GetAdaptersInfo", PlatformWindowsErrorFromErrno(errno));
  // Having no adapters raises an error instead of returning an empty list. Code 232 has no class
  // in the error table, so it arrives as an OSError with winerror 232.
  if (adapters.empty()) return RaiseWin32Error("GetAdaptersInfo", kErrorNoData);
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  for (const PlatformNetworkAdapter& a : adapters) {
    PyCpp::Ref dict = PyCpp::Ref::Steal(AdapterDict(a));
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}
