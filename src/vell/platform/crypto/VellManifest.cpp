// Writing and reading signed manifests. Every read is bounds-checked against the bytes that
// remain, and no buffer is sized from a count before those bytes are known to be there.
#define PY_SSIZE_T_CLEAN
#include "platform/crypto/VellManifest.h"

#include <cstdarg>
#include <cstring>

#include "IVellOS.h"
#include "PlatformCrypto.h"
#include "PlatformFile.h"
#include "PlatformLastError.h"
#include "ZorLog.h"
#include "platform/VellWin32.h"

const char* const kManifestExpectedTimestamp = "2026.01.01 00:00:00";

namespace {

ZorLogChannel_t s_channel("vell", "Manifest");

// Version 1 file records end with the data, version 2 adds a CRC word after it, and version 3 also
// puts a type byte before each record, which path records need. ManifestWriter writes version 3,
// while UnpackManifest reads all three.
constexpr uint8_t kManifestVersion = 3;
constexpr uint8_t kFileRecord = 0;
constexpr uint8_t kPathRecord = 1;

// The writer's growable buffer: doubling from 16 bytes, one exact attempt when doubling fails.
class GrowBuffer {
 public:
  ~GrowBuffer() { std::free(m_data); }
  // Growth is by doubling: with 20 bytes used of 32, appending 50 needs 70 and takes the capacity
  // through 64 to 128. A failed realloc leaves the old block in place, so m_data is replaced only
  // on success, and the contents are unchanged when false is returned with MemoryError set. The
  // data must not point into this buffer, because realloc may move it.
  bool Append(const void* data, size_t length) {
    if (m_used + length > m_capacity) {
      size_t capacity = m_capacity;
      while (capacity < m_used + length) capacity *= 2;
      auto* grown = static_cast<uint8_t*>(std::realloc(m_data, capacity));
      if (grown == nullptr) {
        capacity = m_used + length;
        grown = static_cast<uint8_t*>(std::realloc(m_data, capacity));
      }
      if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
      }
      m_data = grown;
      m_capacity = capacity;
    }
    // An empty field may come with a null pointer, which memcpy must not get even for zero bytes.
    if (length != 0) std::memcpy(m_data + m_used, data, length);
    m_used += length;
    return true;
  }
  bool AppendByte(uint8_t value) { return Append(&value, 1); }
  // Words are stored low byte first whatever the machine's order, as Cursor::Word reads them:
  // 0x01020304 becomes 04 03 02 01.
  bool AppendWord(uint32_t value) {
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
    return Append(bytes, 4);
  }
  // A length that must fit 32 bits.
  bool AppendLength(size_t length) {
    if (length > UINT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "manifest field too long");
      return false;
    }
    return AppendWord(static_cast<uint32_t>(length));
  }
  const uint8_t* Data() const { return m_data; }
  size_t Used() const { return m_used; }

 private:
  // m_data must stay declared before m_capacity, whose initializer tests it; members are
  // initialized in declaration order.
  uint8_t* m_data = static_cast<uint8_t*>(std::malloc(16));
  size_t m_capacity = m_data != nullptr ? 16 : 0;
  size_t m_used = 0;
};

// UTF-16 code units of a wide text (surrogate pairs above the BMP; lone surrogates kept).
std::vector<uint16_t> ToUtf16(const std::wstring& text) {
  std::vector<uint16_t> units;
  for (wchar_t c : text) {
    auto code = static_cast<uint32_t>(c);
    if (code >= 0x10000 && code <= 0x10FFFF) {
      code -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
  }
  return units;
}

std::wstring FromUtf16(const uint8_t* bytes, size_t units) {
  std::wstring text;
  for (size_t i = 0; i < units; ++i) {
    uint32_t unit = bytes[2 * i] | uint32_t(bytes[2 * i + 1]) << 8;
    if (unit == 0) break;  // the path ends at its first NUL
    // A high surrogate is joined only with a low one right after it: 0xD83D 0xDE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600. The i + 1 < units test keeps the look-ahead inside the buffer, and
    // an unpaired surrogate is kept as its own character.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
      uint32_t low = bytes[2 * i + 2] | uint32_t(bytes[2 * i + 3]) << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    text += static_cast<wchar_t>(unit);
  }
  return text;
}

// Returns false with a Python exception set. Bytes already appended for the item are not taken
// back, so the caller has to give up the whole buffer.
bool AppendRecord(GrowBuffer& out, PyObject* item) {
  if (PyBytes_Check(item) || PyUnicode_Check(item)) {
    // A path record: the directory's text as UTF-8.
    Py_ssize_t length = 0;
    const char* text =
        PyBytes_Check(item) ? PyBytes_AS_STRING(item) : PyUnicode_AsUTF8AndSize(item, &length);
    if (text == nullptr) return false;
    // Bytes are copied as given and so must already be UTF-8, since UnpackManifest refuses a path
    // record that does not decode strictly.
    if (PyBytes_Check(item)) length = PyBytes_GET_SIZE(item);
    return out.AppendByte(kPathRecord) && out.AppendLength(static_cast<size_t>(length)) &&
           out.Append(text, static_cast<size_t>(length));
  }
  PyObject* pathObject = nullptr;
  const char* data = nullptr;
  Py_ssize_t dataLength = 0;
  int crc = 0;
  if (!PyTuple_Check(item)) {
    PyErr_SetString(PyExc_TypeError,
                    "a manifest record is a (path, data[, crc]) tuple or a path text");
    return false;
  }
  // data is borrowed from the tuple, which the caller keeps alive until the record is written. crc
  // is parsed as a signed int and defaults to 0; -1 is stored as 0xFFFFFFFF.
  if (!PyArg_ParseTuple(item, "Os#|i", &pathObject, &data, &dataLength, &crc)) return false;
  PyObject* path = PyBytes_Check(pathObject)
                       ? PyUnicode_FromEncodedObject(pathObject, nullptr, nullptr)
                       : PyObject_Str(pathObject);
  if (path == nullptr) return false;
  wchar_t* wide = PyUnicode_AsWideCharString(path, nullptr);
  Py_DECREF(path);
  if (wide == nullptr) return false;
  std::vector<uint16_t> units = ToUtf16(wide);
  PyMem_Free(wide);
  // The path length counts UTF-16 units, not bytes: a three-letter path writes 3 and then 6 bytes.
  // The data length further down counts bytes.
  bool done = out.AppendByte(kFileRecord) && out.AppendLength(units.size());
  for (size_t i = 0; done && i < units.size(); ++i) {
    uint8_t pair[2] = {uint8_t(units[i]), uint8_t(units[i] >> 8)};
    done = out.Append(pair, 2);
  }
  return done && out.AppendLength(static_cast<size_t>(dataLength)) &&
         out.Append(data, static_cast<size_t>(dataLength)) &&
         out.AppendWord(static_cast<uint32_t>(crc));
}

// The read cursor.
class Cursor {
 public:
  Cursor(const uint8_t* bytes, size_t count) : m_bytes(bytes), m_count(count) {}
  // m_at stays at or below m_count, so this subtraction cannot wrap, while m_at + length could for
  // a huge length. With 10 bytes and the position at 4, a length of 6 fits and 7 does not.
  bool Has(size_t length) const { return m_count - m_at >= length; }
  bool Take(size_t length, const uint8_t** out) {
    if (!Has(length)) return false;
    *out = m_bytes + m_at;
    m_at += length;
    return true;
  }
  bool Byte(uint8_t* value) {
    const uint8_t* at = nullptr;
    if (!Take(1, &at)) return false;
    *value = *at;
    return true;
  }
  bool Word(uint32_t* value) {
    const uint8_t* p = nullptr;
    if (!Take(4, &p)) return false;
    *value = p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return true;
  }
  size_t Offset() const { return m_at; }

 private:
  const uint8_t* m_bytes;
  size_t m_count;
  size_t m_at = 0;
};

class HashGuard {
 public:
  ~HashGuard() {
    if (handle != 0) PlatformCrypto::DestroyHash(handle);
  }
  uint32_t handle = 0;
};

// Always returns false, so that a parser can report the error and leave in one statement.
bool Underflow(bool pythonMode) {
  ManifestReport(pythonMode, PyExc_RuntimeError, "InBuf underflow");
  return false;
}

// Strict UTF-8 to wide text; false on any malformed sequence.
bool DecodeUtf8Strict(const uint8_t* bytes, size_t length, std::wstring* out) {
  std::wstring text;
  size_t i = 0;
  while (i < length) {
    uint32_t c = bytes[i];
    size_t extra = c < 0x80             ? 0
                   : (c & 0xE0) == 0xC0 ? 1
                   : (c & 0xF0) == 0xE0 ? 2
                   : (c & 0xF8) == 0xF0 ? 3
                                        : 9;
    if (extra == 9 || length - i < extra + 1) return false;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one to three extra
    // bytes. E2 82 AC starts from 2, then goes to 0x82 and to 0x20AC.
    uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Indexed by the number of extra bytes, this is the smallest code that needs that length. It
    // rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000))
      return false;
    text += static_cast<wchar_t>(code);
    i += extra + 1;
  }
  *out = std::move(text);
  return true;
}

}  // namespace

// Text beyond 1023 bytes is cut off. In log mode exceptionType is not used and may be null, and
// with no VeOS the message is dropped. In Python mode a failure to build the message leaves that
// failure's own exception set.
void ManifestReport(bool pythonMode, PyObject* exceptionType, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (pythonMode) {
    // A file name from disk need not be UTF-8: its bytes are escaped, never lost.
    PyObject* message =
        PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
    if (message != nullptr) {
      PyErr_SetObject(exceptionType, message);
      Py_DECREF(message);
    }
  } else if (VeOS) {
    VeOS->LogError(kVellErrorPlain, nullptr, "%s", text);
  }
}

void ManifestReportCall(bool pythonMode, const char* name) {
  if (pythonMode) {
    RaiseWin32Error(name, 0);
  } else if (VeOS) {
    VeOS->LogError(kVellErrorSystem, nullptr, "%s", name);
  }
}

// The layout is a version byte, a record count, the records, the timestamp with its length, and
// last the signature, which has no length field and runs to the end. The signature covers
// everything before it.
PyObject* ManifestWriter(PyObject* records, const char* timestamp, uint32_t provider,
                         uint32_t hashAlg) {
  Py_ssize_t count = PySequence_Length(records);
  if (count < 0) return nullptr;
  GrowBuffer out;
  if (!out.AppendByte(kManifestVersion) || !out.AppendLength(static_cast<size_t>(count)))
    return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_GetItem(records, i);
    if (item == nullptr) return nullptr;
    bool done = AppendRecord(out, item);
    Py_DECREF(item);
    if (!done) return nullptr;
  }
  size_t textLength = std::strlen(timestamp);
  if (!out.AppendLength(textLength) || !out.Append(timestamp, textLength)) return nullptr;
  HashGuard hash;
  if (!PlatformCrypto::CreateHash(provider, hashAlg, 0, 0, &hash.handle))
    return RaiseWin32Error("CryptCreateHash", 0);
  if (!PlatformCrypto::HashData(hash.handle, out.Data(), out.Used(), 0))
    return RaiseWin32Error("CryptHashData", 0);
  uint32_t size = 0;
  // A null buffer asks only for the signature's size. The second call gets size by pointer again,
  // and its value after that call is the number of bytes appended.
  if (!PlatformCrypto::SignHash(hash.handle, PlatformCrypto::kAtSignature, 0, nullptr, &size))
    return RaiseWin32Error("CryptSignHash", 0);
  std::vector<uint8_t> signature;
  try {
    signature.resize(size);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (!PlatformCrypto::SignHash(hash.handle, PlatformCrypto::kAtSignature, 0, signature.data(),
                                &size))
    return RaiseWin32Error("CryptSignHash", 0);
  if (!out.Append(signature.data(), size)) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.Data()),
                                   static_cast<Py_ssize_t>(out.Used()));
}

// entries and timestamp are filled while parsing, before the signature is checked, so on false
// they may hold unverified data and must not be used. pathList is extended only after the
// signature has passed.
bool UnpackManifest(std::wstring& failures, bool pythonMode, std::vector<ManifestEntry>& entries,
                    std::string& timestamp, std::vector<std::wstring>& pathList,
                    const uint8_t* bytes, size_t count, uint32_t provider, uint32_t hashAlg,
                    uint32_t publicKey) {
  Cursor in(bytes, count);
  uint8_t version = 0;
  if (!in.Byte(&version)) return Underflow(pythonMode);
  if (version < 1 || version > 3) {
    ManifestReport(pythonMode, PyExc_RuntimeError, "invalid manifest version %d", version);
    return false;
  }
  uint32_t records = 0;
  if (!in.Word(&records)) return Underflow(pythonMode);
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0,
                      "Reaing manifest file version %d, %d entries...", version,
                      static_cast<int32_t>(records));
  std::vector<std::wstring> kept;
  for (uint32_t r = 0; r < records; ++r) {
    // Versions 1 and 2 have no type byte, so each of their records is a file record.
    uint8_t type = kFileRecord;
    if (version == 3 && !in.Byte(&type)) return Underflow(pythonMode);
    if (type == kFileRecord) {
      uint32_t units = 0;
      if (!in.Word(&units)) return Underflow(pythonMode);
      if (units == UINT32_MAX) {
        ManifestReport(pythonMode, PyExc_RuntimeError, "invalid size %d words",
                       static_cast<int32_t>(units));
        return false;
      }
      const uint8_t* path = nullptr;
      uint32_t dataLength = 0;
      const uint8_t* data = nullptr;
      // Widening units before doubling matters: in 32 bits, 0x80000000 * 2 would wrap to 0 and the
      // bounds check would pass. Take hands out pointers into bytes, so the entry below copies
      // what it keeps.
      if (!in.Take(size_t(units) * 2, &path) || !in.Word(&dataLength) ||
          !in.Take(dataLength, &data))
        return Underflow(pythonMode);
      ManifestEntry entry;
      if (version >= 2 && !in.Word(&entry.crc)) return Underflow(pythonMode);
      entry.path = FromUtf16(path, units);
      entry.signature.assign(data, data + dataLength);
      entries.push_back(std::move(entry));
    } else if (type == kPathRecord) {
      uint32_t length = 0;
      const uint8_t* text = nullptr;
      if (!in.Word(&length) || !in.Take(length, &text)) return Underflow(pythonMode);
      std::wstring directory;
      if (!DecodeUtf8Strict(text, length, &directory)) {
        if (pythonMode) {
          // The decoder's own error, with its position.
          PyObject* decoded =
              PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(text), length, "strict");
          Py_XDECREF(decoded);
          if (!PyErr_Occurred()) PyErr_SetString(PyExc_UnicodeError, "UnpackManifest");
        } else {
          ManifestReport(false, nullptr, "UnpackManifest");
        }
        return false;
      }
      kept.push_back(std::move(directory));
    } else {
      ManifestReport(pythonMode, PyExc_RuntimeError, "invalid field type %d", type);
      return false;
    }
  }
  uint32_t textLength = 0;
  const uint8_t* text = nullptr;
  if (!in.Word(&textLength) || !in.Take(textLength, &text)) return Underflow(pythonMode);
  // The field has no terminator of its own, so strnlen stops at its first NUL or at its end. The
  // cursor has moved past the whole field either way, which keeps the signature's start right.
  timestamp.assign(reinterpret_cast<const char*>(text),
                   strnlen(reinterpret_cast<const char*>(text), textLength));
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Manifest timestamp: %s, expecting %s",
                      timestamp.c_str(), kManifestExpectedTimestamp);
  HashGuard hash;
  if (!PlatformCrypto::CreateHash(provider, hashAlg, 0, 0, &hash.handle)) {
    ManifestReportCall(pythonMode, "CryptCreateHash");
    return false;
  }
  // The cursor now stands where the signature starts. With 300 bytes in all and an offset of 172,
  // the first 172 are hashed and the remaining 128 are taken as the signature.
  if (!PlatformCrypto::HashData(hash.handle, bytes, in.Offset(), 0)) {
    ManifestReportCall(pythonMode, "CryptHashData");
    return false;
  }
  size_t signatureLength = count - in.Offset();
  if (signatureLength > UINT32_MAX ||
      !PlatformCrypto::VerifySignature(hash.handle, bytes + in.Offset(),
                                       static_cast<uint32_t>(signatureLength), publicKey, 0)) {
    // The last error concerns the signature only if VerifySignature ran, so an oversized one skips
    // this test and is reported as bad. A code other than kNteBadSignature means the check could
    // not be done; it is reported as a failed call, with nothing added to failures.
    if (signatureLength <= UINT32_MAX &&
        PlatformGetLastError() != PlatformCrypto::kNteBadSignature) {
      ManifestReportCall(pythonMode, "CryptVerifySignature");
      return false;
    }
    std::string line = "Bad manifest signature, timestamp \"" + timestamp + "\", expected \"" +
                       kManifestExpectedTimestamp + "\"";
    if (line.size() > 512) line.resize(512);
    failures += PlatformNativeToWide(line) + L"\n";
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_ERR, 0, "%s", line.c_str());
    ManifestReport(pythonMode, PyExc_RuntimeError,
                   "Bad manifest signature, timestamp \"%s\", expected \"%s\"", timestamp.c_str(),
                   kManifestExpectedTimestamp);
    return false;
  }
  ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "Manifest file verified");
  pathList.insert(pathList.end(), kept.begin(), kept.end());
  return true;
}
