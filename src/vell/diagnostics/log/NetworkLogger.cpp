// The network logger. The sender takes a message from the ring, builds the GELF line,
// compresses it and sends one datagram or its chunks. Only what the socket took is counted as
// sent; a socket that would block drops the message, counted.
#include "NetworkLogger.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "GelfMessage.h"
#include "LogBackendSupport.h"
#include "LogMessageRing.h"
#include "RingLoggerCore.h"
#include "PlatformProcessFacts.h"
#include "PlatformSocket.h"
#include "PlatformThread.h"
#include "PlatformWait.h"
#include "ZorMutex.h"
#include "ZorThread.h"
#include "diagnostics/TaskletZones.h"

namespace {

// Ships log messages to a UDP collector without making the logging threads wait for formatting or
// the socket. LogToNetwork only queues on the caller's thread; NetworkLoggingThreadFunc takes each
// message out and passes it to HandleMessage. Both work on s_state: Start fills in the socket,
// address, names and buffer before the sender exists, and they are released only after it is
// joined, so the sender reads them without a lock. Start, Stop and the state queries take turns on
// controlMutex.
constexpr size_t kCompressedSize = 262'144;
constexpr char kBadAddress[] = "Address resolved to INADDR_NONE or INADDR_ANY";
constexpr char kNoSocket[] = "Could not create the network logging socket";
constexpr char kNoSender[] = "Could not start the network logging thread";

using NetworkLogMessage = LogRingMessage;  // time in seconds

// Gives Zor::CriticalSection the Lock and Unlock names, so it can serve as the ring's lock type.
struct CriticalSectionLock {
  void Lock() { section.Enter(); }
  void Unlock() { section.Leave(); }
  Zor::CriticalSection section;
};
using MessageCircularBuffer = LogMessageRing<NetworkLogMessage, CriticalSectionLock>;

constexpr LoggerStatistics::Names kStatisticsNames = {
    {"NetworkLogging/Messages", "The number of log messages we have recived"},
    {"NetworkLogging/MessagesDropped", "The number of messages dropped for some reason"},
    {"Network/funcLogging/BufferFull", "Number of times we encountered a inter-thread full buffer"},
    {"NetworkLogging/BufferOutOfOrder",
     "Number of times we encountered a out of order message from the inter-thread buffer"},
    {"NetworkLogging/BytesSent", "The amount of bytes sent out via network logging"},
    {"NetworkLogging/PacketsSent", "The amount of network packets sent out via network logging"},
};

LoggerStatistics& Statistics() {
  static LoggerStatistics* s_statistics = new LoggerStatistics(kStatisticsNames);
  return *s_statistics;
}
// Creates the counters during static initialisation instead of at the first message.
[[maybe_unused]] LoggerStatistics& s_registered = Statistics();

// Never destroyed: a sender may still wait on the event while the process exits.
struct NetworkLoggerState : RingLoggerCore<MessageCircularBuffer> {
  PlatformEvent wake;
  int32_t pid = 0;
  int socket = -1;
  uint32_t address = 0;
  uint16_t port = 0;
  std::string role;
  std::string host;
  // Kept as the script passed them, for State to report; the sender uses the parsed address and
  // port above.
  std::string server;
  int32_t serverPort = 0;
  // kCompressedSize bytes that only the sender writes; each message overwrites the one before.
  uint8_t* compressed = nullptr;
};

NetworkLoggerState& s_state = *new NetworkLoggerState;

// One datagram of header and piece; false drops the rest of the message.
bool SendDatagram(const uint8_t* header, size_t headerSize, const uint8_t* piece,
                  size_t pieceSize) {
  // An unchunked message comes with an empty header, so the datagram is then the piece alone.
  const std::span<const uint8_t> pieces[] = {{header, headerSize}, {piece, pieceSize}};
  const PlatformSendResult result =
      PlatformSendDatagram(s_state.socket, s_state.address, s_state.port, pieces);
  if (result != PlatformSendResult::sent) return false;
  Statistics().packetsSent.Inc();
  // Counts the payload with its chunk header, not the UDP and IP headers.
  Statistics().bytesSent.Add(static_cast<int32_t>(headerSize + pieceSize));
  return true;
}

// A message that fits one payload goes out bare. A longer one is split, and each chunk repeats the
// same random id, by which the collector puts the pieces together. The first chunk that fails ends
// the message, since GELF cannot rebuild it from the rest.
bool SendCompressed(const uint8_t* data, size_t length) {
  if (length <= kGelfChunkPayload) return SendDatagram(nullptr, 0, data, length);
  uint8_t messageId[kGelfMessageIdSize];
  if (!PlatformRandomBytes(messageId, sizeof messageId)) return false;
  const size_t count = GelfChunkCount(length);
  uint8_t header[kGelfChunkHeader];
  for (size_t number = 0; number < count; ++number) {
    GelfWriteChunkHeader(header, messageId, number, count);
    const size_t begin = number * kGelfChunkPayload;
    // The last chunk is usually short: with a length of two payloads plus 10 bytes, chunk 2 begins
    // at two payloads and carries 10 bytes.
    const size_t end = begin + kGelfChunkPayload < length ? begin + kGelfChunkPayload : length;
    if (!SendDatagram(header, sizeof header, data + begin, end - begin)) return false;
  }
  return true;
}

// compress2's stream at the default level, from one deflate state that each message resets:
// the same bytes without setting up 256 KB of state per message.
class Compressor {
 public:
  Compressor() { m_ready = deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) == Z_OK; }
  ~Compressor() {
    if (m_ready) deflateEnd(&m_stream);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // False when the output does not fit or zlib fails.
  bool Compress(const std::string& input, uint8_t* output, size_t capacity, size_t& length) {
    // The reset keeps the allocated state and the level but forgets the previous message, so each
    // output is a complete zlib stream.
    if (!m_ready || deflateReset(&m_stream) != Z_OK) return false;
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    m_stream.avail_in = static_cast<uInt>(input.size());
    m_stream.next_out = output;
    m_stream.avail_out = static_cast<uInt>(capacity);
    // All input is given in one call, so Z_STREAM_END is the only full success; any other result
    // means the stream is incomplete and must not be sent.
    if (deflate(&m_stream, Z_FINISH) != Z_STREAM_END) return false;
    // avail_out is what remains free: 262,144 of capacity with 262,000 left gives a length of 144.
    length = capacity - m_stream.avail_out;
    return true;
  }

 private:
  // Zeroed because deflateInit reads the allocator fields; null there selects zlib's own
  // allocator.
  z_stream m_stream{};
  bool m_ready;
};

void HandleMessage(const NetworkLogMessage& message, std::string& json, Compressor& compressor) {
  const GelfFields fields{message.facility,
                          message.object,
                          s_state.pid,
                          s_state.host.c_str(),
                          message.text,
                          message.textLength,
                          static_cast<uint64_t>(message.time),
                          message.type,
                          s_state.role.c_str(),
                          message.sequence};
  GelfBuildMessage(fields, json);
  size_t compressedLength = 0;
  // The sum is a worst-case estimate of the compressed size. JSON of 261,870 bytes gives 261 +
  // 261,870 + 13 = 262,144 and passes; one byte more is dropped before compression. Whichever of
  // the three steps fails, the message counts as one drop.
  if (json.size() / 1000 + json.size() + 13 > kCompressedSize ||
      !compressor.Compress(json, s_state.compressed, kCompressedSize, compressedLength) ||
      !SendCompressed(s_state.compressed, compressedLength))
    Statistics().dropped.Inc();
}

uint32_t NetworkLoggingThreadFunc(void*) {
  tmTaskletZone zone(2, "ZOR::NetworkLoggingThreadFunc");
  std::string json;
  json.reserve(kCompressedSize);
  Compressor compressor;
  // The ring numbers its messages from 1, so 0 means none has been taken yet.
  uint64_t last = 0;
  const PlatformWaitHandle wake[] = {{s_state.wake.Handle(), true}};
  for (;;) {
    const NetworkLogMessage* message = s_state.ring->Take();
    if (!message) {
      // The stop flag is looked at only when the ring is empty, so messages queued before a stop
      // are still handled.
      const bool carryOn = s_state.IdleOrEnd([&wake] {
        // Yields when the wait itself fails, so that the retry loop gives other threads a turn.
        if (PlatformWaitForAny(wake, -1) == kPlatformWaitFailed) PlatformYieldThread();
      });
      if (!carryOn) return 0;
      continue;
    }
    if (!CheckTakenMessage(*message, last, Statistics())) continue;
    HandleMessage(*message, json, compressor);
  }
}

// The socket and the buffer, once no sender uses them.
void FreeOutput() {
  PlatformCloseSocket(s_state.socket);
  s_state.socket = -1;
  ZORFreeWithTracking(s_state.compressed);
  s_state.compressed = nullptr;
}

// The caller holds controlMutex. StopSender joins the thread before FreeOutput runs; the other
// order would take the socket and buffer from a sender still draining the ring.
void StopLocked() {
  if (!s_state.running) return;
  s_state.StopSender(&ZOR::LogToNetwork, [] { s_state.wake.Signal(); });
  FreeOutput();
}

}  // namespace

bool NetworkLogger::Start(const char* server, int32_t port, int32_t threshold, const char* role,
                          std::string& error) {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  // Comes before the new arguments are checked, so a failed start leaves no logger running, not
  // the old one.
  StopLocked();
  uint32_t address = 0;
  if (!PlatformParseDottedIPv4(server, address)) {
    error = kBadAddress;
    return false;
  }
  const int socket = PlatformUdpSocket();
  if (socket < 0) {
    error = kNoSocket;
    return false;
  }
  s_state.socket = socket;
  s_state.address = address;
  s_state.port = static_cast<uint16_t>(port);
  s_state.role = role ? role : "";
  s_state.host = PlatformComputerName();
  s_state.server = server;
  s_state.serverPort = port;
  s_state.compressed = static_cast<uint8_t*>(
      ZORMallocWithTracking(kCompressedSize, "NetworkLogger/zippedBuffer", __FILE__, __LINE__));
  s_state.pid = static_cast<int32_t>(getpid());
  // Clears a signal left from the previous stop, which would wake the new sender for nothing.
  s_state.wake.Reset();
  // Without a buffer the thread is not even created; either failure leaves no sender, so the
  // output can be freed at once.
  if (!s_state.compressed || !s_state.StartSender("MessageCircularBuffer/Data", "NetworkLogger.cpp",
                                                  &NetworkLoggingThreadFunc)) {
    FreeOutput();
    error = kNoSender;
    return false;
  }
  // Registered last, when the ring, the open gate and the sender are ready for the first message.
  ZOR::RegisterLogListener(&ZOR::LogToNetwork, static_cast<uint32_t>(ClampLogThreshold(threshold)),
                           true, 0);
  return true;
}

void NetworkLogger::Stop() {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  StopLocked();
}

bool NetworkLogger::IsRunning() {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  return s_state.running;
}

bool NetworkLogger::State(std::string& server, int32_t& port, bool& ringFull) {
  std::lock_guard<std::mutex> guard(s_state.controlMutex);
  // The output arguments stay untouched when nothing runs. The ring exists only while running is
  // true, and the mutex keeps a stop from freeing it during the query.
  if (!s_state.running) return false;
  server = s_state.server;
  port = s_state.serverPort;
  ringFull = s_state.ring->IsFull();
  return true;
}

void ZOR::LogToNetwork(ZorLogChannel_t& channel, LogType type, uint32_t, const char* text) {
  tmTaskletZone zone(2, "ZOR::LogToNetwork");
  // Counted before the gate, so the total includes messages that are dropped later.
  Statistics().messages.Inc();
  // Whole seconds, the fraction cut off: 5,999 ms becomes 5. The last callback runs only when the
  // message was queued and the sender needs waking.
  s_state.Queue(
      Statistics(), channel, type, LogClock::NowMs() / 1000, text, [] { PlatformYieldThread(); },
      [] { s_state.wake.Signal(); });
}
