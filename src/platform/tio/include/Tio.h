/* The host's packet transport: framed packets (a header and a payload carried side by side)
   over TCP, with non-blocking sockets served by epoll I/O threads.

   Frame: u32 LE length of the rest, u16 LE header length, header, payload. The length is at
   least 2 and at most 16 MiB, and the header fits in it; a peer that breaks this loses its
   connection, with an error line. Sends never block: at most 8 MiB wait a connection, and a
   send beyond that answers false and queues nothing. Frames never interleave.

   Every incoming packet goes to the receive hook on an I/O thread; what the hook leaves (all
   of them without a hook) waits for TioReceive, 1,024 a connection (reading pauses while the
   queue is full). All functions are callable from any thread without the interpreter lock,
   except the Python entry points. */
#ifndef TIO_H
#define TIO_H

#include <Python.h>

#include <stdbool.h>
#include <stdint.h>

#define TIO_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The receive hook: (descriptor, payload, payload length, header, header length) on an I/O
   thread; true when it handled the packet. */
typedef bool (*TioPacketCallback)(int64_t descriptor, const void* payload, int32_t payloadLength,
                                  const void* header, int32_t headerLength);
typedef void (*TioLogCallback)(const char* text);

TIO_API void TioAddPacketCallbackPostDecompress(TioPacketCallback hook);
TIO_API bool TioSendPacket(int64_t descriptor, const void* payload, int32_t payloadLength,
                           const void* header, int32_t headerLength);
/* The most bytes TioFormatPacket writes for such a packet. */
TIO_API int32_t TioGetMaxPacketsize(int32_t payloadLength, int32_t headerLength);
/* Writes one frame into `destination`; the bytes written, or 0 for a packet no frame holds. */
TIO_API int32_t TioFormatPacket(void* destination, const void* payload, int32_t payloadLength,
                                const void* header, int32_t headerLength);
/* Sends formatted frames back to back; zero bytes answer true. */
TIO_API bool TioSendFormattedPacket(int64_t descriptor, const void* bytes, int32_t length);
TIO_API void TioSetErrorLogCallback(TioLogCallback callback);
TIO_API void TioSetStatusLogCallback(TioLogCallback callback);

/* How the main loop is woken for a queued delivery: 1 "dynamic" (the default), 2 "pending". */
enum { TIO_WAKEUP_DYNAMIC = 1, TIO_WAKEUP_PENDING = 2 };
TIO_API void TioSetWakeupMethod(int method);
TIO_API int TioGetWakeupMethodNumber(void);
/* The same as a Python function of no arguments (a method-table entry). */
TIO_API PyObject* TioGetWakeupMethod(PyObject* self, PyObject* args);

/* ---- Connections ---------------------------------------------------------------------- */

/* A listening socket on host:port (port 0: an ephemeral one). The listener's handle and the
   port, or -1 with errno. */
TIO_API int64_t TioListen(const char* host, int port, int* boundPort);
/* A connection accepted within the timeout: its descriptor, 0 on timeout, -1 with errno. */
TIO_API int64_t TioAccept(int64_t listener, int timeoutMs);
/* A connection to host:port made within the timeout, or -1 with errno. */
TIO_API int64_t TioConnect(const char* host, int port, int timeoutMs);
TIO_API void TioCloseListener(int64_t listener);
/* Closes a connection: queued output is dropped, waiting packets are freed. */
TIO_API void TioClose(int64_t descriptor);
/* Open: known and not closed by either side. */
TIO_API bool TioIsOpen(int64_t descriptor);
/* Stops and joins the I/O threads and closes every connection (at exit). */
TIO_API void TioShutdown(void);

/* Shrinks the kernel's send buffer of a connection (tests of partial writes). */
TIO_API bool TioSetSendBufferSize(int64_t descriptor, int bytes);

/* The module `tio`, for hosts that register it with PyImport_AppendInittab. */
PyMODINIT_FUNC PyInit_tio(void);

#ifdef __cplusplus
}
#endif

#endif
