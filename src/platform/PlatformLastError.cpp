/*
 * Keeps one error code for each thread and translates between errno values and Windows codes
 * through a single table, searched from the top in both directions. Row order therefore decides
 * which errno a shared code gives back.
 */
#include "PlatformLastError.h"

#include <cerrno>

namespace {

thread_local uint32_t t_lastError = 0;

struct ErrnoCode {
  int error;
  uint32_t code;
};

// The first row of an errno wins.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, 2},   {ENOTDIR, 3},  {EMFILE, 4},         {EACCES, 5},   {EPERM, 5},
    {EBADF, 6},    {ENOMEM, 8},   {E2BIG, 10},         {ENOEXEC, 11}, {EINVAL, 87},
    {EROFS, 19},   {EBUSY, 32},   {EOPNOTSUPP, 50},    {EEXIST, 80},  {EIO, 110},
    {ENOSPC, 112}, {ENOSYS, 120}, {ENAMETOOLONG, 206}, {EISDIR, 5},   {EAGAIN, 170},
};

}  // namespace

uint32_t PlatformGetLastError() {
  return t_lastError;
}

void PlatformSetLastError(uint32_t code) {
  t_lastError = code;
}

uint32_t PlatformWindowsErrorFromErrno(int error) {
  for (const ErrnoCode& row : kErrnoCodes)
    if (row.error == error) return row.code;
  // 0 has no row either, so it also gives 31.
  return 31;
}

uint32_t PlatformSetLastErrorFromErrno(int error) {
  t_lastError = PlatformWindowsErrorFromErrno(error);
  return t_lastError;
}

int PlatformErrnoFromWindowsError(uint32_t code) {
  // Code 5 stands in three rows and gives EACCES, the first; EPERM and EISDIR do not survive the
  // round trip.
  for (const ErrnoCode& row : kErrnoCodes)
    if (row.code == code) return row.error;
  return EINVAL;
}
