// The signed manifest: its writer, its reader and the checks of the installed files against it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ManifestEntry {
  std::wstring path;
  std::vector<uint8_t> signature;
  uint32_t crc = 0;
};

// The expected timestamp the library carries (for log lines and messages only).
extern const char* const kManifestExpectedTimestamp;

// A new byte string with the signed manifest, or null with the exception set.
PyObject* ManifestWriter(PyObject* records, const char* timestamp, uint32_t provider,
                         uint32_t hashAlg);

// Parses the manifest and checks its signature; see the reporting modes in VellManifestReport.h.
bool UnpackManifest(std::wstring& failures, bool pythonMode, std::vector<ManifestEntry>& entries,
                    std::string& timestamp, std::vector<std::wstring>& pathList,
                    const uint8_t* bytes, size_t count, uint32_t provider, uint32_t hashAlg,
                    uint32_t publicKey);

// The checks of the installed files.
bool VerifyManifest(int32_t& result, std::wstring& failures, bool pythonMode,
                    std::vector<std::wstring>& pathList, const std::wstring& manifestPath);

// Reporting in the two modes: in Python mode the exception, in log mode the OS object's error
// log (code -1 for a text, -2 with a call's name).
void ManifestReport(bool pythonMode, PyObject* exceptionType, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ManifestReportCall(bool pythonMode, const char* name);
