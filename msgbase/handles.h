// Pieces of area and message handling that both drivers share.
#pragma once

#include "purlex/msgbase.h"
#include "support/memory.h"

namespace purlex {

inline void SetError(word code) { msgbaseerr = code; }

// InvalidMh and InvalidMsgh, inline for the drivers' calls that a scan
// makes for every message: true (with ERR_BAD_HANDLE) for a bad handle.
inline bool BadArea(const MSG* area) {
  if (area && area->id == AREA_HANDLE_ID) return false;
  SetError(ERR_BAD_HANDLE);
  return true;
}
inline bool BadMsg(const MSGH* msg) {
  if (msg && msg->id == MSG_HANDLE_ID && !BadArea(msg->sq)) return false;
  SetError(ERR_BAD_HANDLE);
  return true;
}

// The error code for a failed system call on a file that is there (errno
// as the platform layer left it): refusals are ERR_ACCESS, a name that is
// gone ERR_NO_ENTRY, a full disk ERR_NO_DISK_SPACE, anything else (I/O
// errors, links, special files) ERR_BAD_FILE.
word ErrorOfErrno(int error);

// Keeps the error code of a failure while clean-up work that may set its
// own runs; the code in force when the guard was made is back at its end.
class ErrorKeeper {
 public:
  ErrorKeeper() : saved_(msgbaseerr) {}
  ~ErrorKeeper() { msgbaseerr = saved_; }
  ErrorKeeper(const ErrorKeeper&) = delete;
  ErrorKeeper& operator=(const ErrorKeeper&) = delete;

 private:
  word saved_;
};

// The common first work of every driver's open: a zeroed MSG with its id,
// echo flag, length and its own copy of the driver's table.  Null with
// ERR_NO_MEMORY when the heap refuses.  apidata is left to the driver.
MSG* NewAreaHandle(word type, const struct _apifuncs& table);

// path followed by ext ("BASE" ".jhr"), for a path of any length; null
// when the heap refuses.
MemPtr<char> AreaFileName(const char* path, const char* ext);

// Clears the id and releases the table copy and the MSG (not apidata).
void FreeAreaHandle(MSG* area) noexcept;

}  // namespace purlex
